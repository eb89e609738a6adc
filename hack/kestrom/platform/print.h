// Unbuffered printing: the pieces go to the descriptor as one text, in one
// write(2) where the kernel takes it whole.
//
//   print(STDOUT_FILENO, {"Copying ", src, " to ", dst, " ...  "});
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrom {

// A text that cannot be written is dropped: nothing the tool prints is worth
// failing the run over.
void print(int fd, std::initializer_list<std::string_view> pieces);

// Makes the standard streams safe to print to: a closed 0, 1 or 2 gets a
// placeholder, so that no file opened later takes that number and receives
// the texts, and a reader that went away no longer kills the process.
void guardStandardStreams();

}  // namespace kestrom
