// What the mount table says of a file system, where its own status cannot
// tell: 9p (9P2000.L) answers fstatfs with the type of the server's file
// system, so a share of an ext4 directory says it is ext4.
//
//   bool share = mountedAs(status.st_dev, "9p", scratch);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrom {

// Whether the file system of device number dev was mounted as type, the type
// /proc/self/mountinfo gives it ("9p", "ext4", "fuse.sshfs"). The table is
// read through scratch, which holds any of its lines at 128 KiB. A table that
// cannot be read, or that does not list dev, says no.
[[nodiscard]] bool mountedAs(dev_t dev, std::string_view type, std::span<std::byte> scratch);

}  // namespace kestrom
