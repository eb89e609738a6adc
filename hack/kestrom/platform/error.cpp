#include "error.h"

#include <cstring>

namespace kestrom {

std::string Error::text() const {
  std::string text = op_;
  text += ' ';
  text += path_;
  text += ": ";
  text += reason(code_);
  return text;
}

std::string reason(int code) {
  // strerrordesc_np is the untranslated message: no locale is loaded or read.
  const char* description = strerrordesc_np(code);
  std::string text =
      description != nullptr ? std::string(description) : "unknown error " + std::to_string(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace kestrom
