// EFTYPE, "Inappropriate file type or format", which Linux lacks.
#pragma once

// Far above every number the kernel returns (it never goes past 4095), so it
// can travel in errno without meaning anything else.
constexpr int EFTYPE = 8192;

// strerror that also knows EFTYPE.
const char* error_text(int code);
