#include "install/verbose.h"

#include <cstdio>

#include "platform/vis.h"

std::string verbose_name(const char* name) {
  return vis_encoded(name, VIS_OCTAL, nullptr);
}

void print_action(const char* verb, const char* name, const char* to) {
  const std::string shown = verbose_name(name);
  const std::string shown_to = to != nullptr ? " -> " + verbose_name(to) : "";
  std::printf("install: %s%s%s%s\n", verb, verb[0] != '\0' ? " " : "", shown.c_str(),
              shown_to.c_str());
}
