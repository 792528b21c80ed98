// Error numbers of the project's own, which Linux lacks: EFTYPE,
// "Inappropriate file type or format", and ENOTOURS for a file that must
// be this user's alone and is not.
#pragma once

// Far above every number the kernel returns (it never goes past 4095), so
// they can travel in errno without meaning anything else.
constexpr int EFTYPE = 8192;
constexpr int ENOTOURS = 8193;

// strerror that also knows the project's own numbers.
const char* error_text(int code);
