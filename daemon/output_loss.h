// What the outputs do when they cannot take a line: the loss is counted and
// reported twice, when it begins and, with its count, when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/state.h"
#include "platform/clock.h"

// A loss ends at the first line taken at least this long after it began:
// an output that loses a line now and then reports at most once a second.
constexpr int64_t LOSS_REPORT_INTERVAL_NS = NS_PER_SEC;

// `lines` more lost by the output called `name`; the first loss since it
// worked is reported with the system call that failed and its error, and
// so is each later one with another error than the last reported.
void loss_begin(output_loss* loss, const char* name, const char* call, int code, uint64_t lines);

// The output took a line: a loss that has lasted long enough is reported
// over, with its count.
void loss_end(output_loss* loss, const char* name);

// At the supervisor's end: a loss not yet reported over is, with its count.
void loss_final(output_loss* loss, const char* name);

// Lines in [data, data + length): its newlines, and one more for a line
// without its end.
uint64_t count_lines(const char* data, size_t length);
