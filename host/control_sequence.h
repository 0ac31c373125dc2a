// Control-sequence files (-ct): control changes at given times, in the format of FAUST's file
// programs, one change per line:
//
//   e45377aa.00000000 /Magnora/ON f 1
//   e45377aa.40000000 drive f 0.9
//
// A time stamp is seconds and a 32-bit fraction of a second, both in hexadecimal (the fraction
// with all eight digits), as OSC time tags are written; times count from the first change. The
// control is named by its full path, short name or label; the type is "f" (a number) or "i" (a
// whole number). Blank lines and lines starting with '#' are skipped.
#pragma once

#include "command_line.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace magnora::host {

struct ControlEvent {
    std::uint64_t time;  // since the first change, in the time stamps' unit of 2^-32 s
    FAUSTFLOAT* zone;
    FAUSTFLOAT value;
    int line;
};

struct ControlSequenceFile {
    std::vector<ControlEvent> events;    // in time order
    std::vector<std::string> warnings;  // values outside a control's range, with their lines
};

// Reads and checks the whole file before anything is processed: a line that is not a change, an
// unknown control, a bad number or a time earlier than the line before throws a Failure with
// exitSequenceFile naming the file and the line.
ControlSequenceFile readControlSequence(const std::string& path, ControlTable& table);

// The first sample at or after the time, at this sample rate.
std::uint64_t firstSampleAtOrAfter(std::uint64_t time, int rate);

// Applies each change once, at the first block that starts at or after its time: a change that
// falls inside a block waits for the next one, as a host's control changes wait for the next
// audio block, so that the blocks are exactly those that -bs asks for.
class ControlSequence {
  public:
    ControlSequence(std::vector<ControlEvent> events, int rate)
        : events_(std::move(events)), rate_(rate) {}

    // Writes the changes due by the block that starts at this sample into their zones.
    void applyBefore(std::uint64_t blockStart);

    // The changes that no block reached, and the line of the first of them.
    std::size_t pending() const { return events_.size() - next_; }
    int firstPendingLine() const { return events_[next_].line; }

  private:
    std::vector<ControlEvent> events_;
    int rate_;
    std::size_t next_ = 0;
};

}  // namespace magnora::host
