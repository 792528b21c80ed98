// The mode-text compiler: setmode turns a text into a list of actions once,
// getmode replays them on a base mode.
#include "platform/mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr mode_t ALL_PERMISSIONS = 07777;
constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;

// Bits each "who" letter governs.  The set-id bits belong to their class;
// the sticky bit to "o" (and so to "a" and to a clause with no who).
constexpr mode_t USER_BITS = S_IRWXU | S_ISUID;
constexpr mode_t GROUP_BITS = S_IRWXG | S_ISGID;
constexpr mode_t OTHER_BITS = S_IRWXO | S_ISVTX;

enum class mode_op : unsigned char { set_absolute, add, remove, assign };

// One action: an operator with its who mask and permission letters.
struct mode_action {
  mode_op op;
  mode_t who;               // bits the action may add or remove
  mode_t clear;             // bits "=" clears before it adds
  mode_t bits;              // r, w, x, s, t spread over all classes, limited by who
  bool conditional_x;       // X: execute where a directory or any x already set
  unsigned char copy_from;  // COPY_* bits: take that class's rwx bits
};

// The classes a permission letter u, g or o copies from.
constexpr unsigned char COPY_USER = 1;
constexpr unsigned char COPY_GROUP = 2;
constexpr unsigned char COPY_OTHER = 4;

// The block setmode returns: this header, then count actions right after it.
struct compiled_mode {
  std::size_t count;
  mode_action* actions;
};
static_assert(alignof(mode_action) <= alignof(compiled_mode));

// Permission bits of one class (rwx as 07) spread to every class.
constexpr mode_t spread(mode_t rwx) {
  return rwx << 6 | rwx << 3 | rwx;
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

mode_t current_umask() {
  // The only portable way to read it is to set it and put it back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Parses an octal text; false unless the whole text is one number <= 07777.
bool parse_octal(const char* text, mode_t& value) {
  unsigned long number = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_octal_digit(*p)) return false;
    number = number * 8 + static_cast<unsigned long>(*p - '0');
    if (number > ALL_PERMISSIONS) return false;
  }
  value = static_cast<mode_t>(number);
  return true;
}

// The "who" letters [ugoa]* at p, read past; given tells whether there
// were any.
mode_t read_who(const char*& p, bool& given) {
  mode_t who = 0;
  given = false;
  for (;; ++p) {
    if (*p == 'u')
      who |= USER_BITS;
    else if (*p == 'g')
      who |= GROUP_BITS;
    else if (*p == 'o')
      who |= OTHER_BITS;
    else if (*p == 'a')
      who |= ALL_PERMISSIONS;
    else
      return who;
    given = true;
  }
}

// The permission letters [rwxXstugo]* of one action at p, read past into
// action; returns the r, w, x, s and t bits.
mode_t read_letters(const char*& p, mode_action& action) {
  mode_t letters = 0;
  for (;; ++p) {
    if (*p == 'r')
      letters |= spread(04);
    else if (*p == 'w')
      letters |= spread(02);
    else if (*p == 'x')
      letters |= spread(01);
    else if (*p == 'X')
      action.conditional_x = true;
    else if (*p == 's')
      letters |= S_ISUID | S_ISGID;
    else if (*p == 't')
      letters |= S_ISVTX;
    else if (*p == 'u')
      action.copy_from |= COPY_USER;
    else if (*p == 'g')
      action.copy_from |= COPY_GROUP;
    else if (*p == 'o')
      action.copy_from |= COPY_OTHER;
    else
      return letters;
  }
}

// Parses the symbolic form into actions (actions may be null to only
// count them).  Returns the number of actions, or -1 when the text is no
// mode.
long parse_symbolic(const char* text, mode_t umask_value, mode_action* actions) {
  long count = 0;
  const char* p = text;
  for (;;) {
    bool who_given = false;
    const mode_t who = read_who(p, who_given);
    // A clause needs at least one action.
    if (*p != '+' && *p != '-' && *p != '=') return -1;
    while (*p == '+' || *p == '-' || *p == '=') {
      mode_action action{};
      action.op = *p == '+' ? mode_op::add : *p == '-' ? mode_op::remove : mode_op::assign;
      ++p;
      action.bits = read_letters(p, action);
      if (who_given) {
        action.who = who;
        action.clear = who;
      } else {
        // No who: as "a", but the umask keeps its bits out of what is added
        // or removed; "=" still clears every bit first.
        action.who = ALL_PERMISSIONS & ~umask_value;
        action.clear = ALL_PERMISSIONS;
      }
      if (actions != nullptr) actions[count] = action;
      ++count;
    }
    if (*p == '\0') return count;
    if (*p != ',') return -1;
    ++p;  // an empty clause after the comma is refused by the check above
  }
}

// The rwx bits of the classes named in copy_from, spread to every class.
mode_t copied_bits(unsigned char copy_from, mode_t value) {
  mode_t rwx = 0;
  if (copy_from & COPY_USER) rwx |= (value >> 6) & 07;
  if (copy_from & COPY_GROUP) rwx |= (value >> 3) & 07;
  if (copy_from & COPY_OTHER) rwx |= value & 07;
  return spread(rwx);
}

}  // namespace

void* setmode(const char* text) {
  return setmode_under_mask(text, current_umask());
}

void* setmode_under_mask(const char* text, mode_t mask) {
  if (text == nullptr || *text == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  mode_t absolute = 0;
  bool octal = is_octal_digit(*text);
  long count = 1;
  if (octal) {
    if (!parse_octal(text, absolute)) {
      errno = EINVAL;
      return nullptr;
    }
  } else {
    count = parse_symbolic(text, mask, nullptr);
    if (count <= 0) {
      errno = EINVAL;
      return nullptr;
    }
  }
  std::size_t size = sizeof(compiled_mode) + static_cast<std::size_t>(count) * sizeof(mode_action);
  auto* compiled = static_cast<compiled_mode*>(std::malloc(size));
  if (compiled == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  compiled->count = static_cast<std::size_t>(count);
  compiled->actions = reinterpret_cast<mode_action*>(compiled + 1);
  if (octal) {
    compiled->actions[0] =
        mode_action{mode_op::set_absolute, ALL_PERMISSIONS, ALL_PERMISSIONS, absolute, false, 0};
  } else {
    parse_symbolic(text, mask, compiled->actions);
  }
  return compiled;
}

mode_t getmode(const void* compiled_block, mode_t base) {
  const auto* compiled = static_cast<const compiled_mode*>(compiled_block);
  mode_t value = base & ALL_PERMISSIONS;
  const bool directory = S_ISDIR(base);
  for (std::size_t i = 0; i < compiled->count; ++i) {
    const mode_action& action = compiled->actions[i];
    if (action.op == mode_op::set_absolute) {
      value = action.bits;
      continue;
    }
    // u, g and o copy from the value as it stands before this action; X
    // looks at it too, so "u+x,a+X" makes everything executable.
    mode_t bits = action.bits | copied_bits(action.copy_from, value);
    if (action.conditional_x && (directory || (value & ANY_EXECUTE) != 0)) bits |= ANY_EXECUTE;
    bits &= action.who;
    switch (action.op) {
      case mode_op::add:
        value |= bits;
        break;
      case mode_op::remove:
        value &= ~bits;
        break;
      case mode_op::assign:
        value = (value & ~action.clear) | bits;
        break;
      case mode_op::set_absolute:
        break;
    }
  }
  return (base & ~ALL_PERMISSIONS) | value;
}
