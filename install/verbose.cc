#include "install/verbose.h"

#include <cstdio>
#include <cstring>

#include "platform/vis.h"

std::string verbose_name(const char* name) {
  // Four output bytes per input byte is the encoder's largest expansion.
  std::string buffer(4 * std::strlen(name) + 1, '\0');
  const int length = strsnvis(buffer.data(), buffer.size(), name, VIS_OCTAL, nullptr);
  buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return buffer;
}

void print_action(const char* verb, const char* name, const char* to) {
  const std::string shown = verbose_name(name);
  const std::string shown_to = to != nullptr ? " -> " + verbose_name(to) : "";
  std::printf("install: %s%s%s%s\n", verb, verb[0] != '\0' ? " " : "", shown.c_str(),
              shown_to.c_str());
}
