/*
 * Reads a control-sequence file whole, checks every line and turns each change into a ControlEvent
 * timed from the first change. Out-of-range values only become warnings; any other fault throws a
 * Failure naming the file and the line. During processing, ControlSequence walks the events in
 * order and writes each value into its zone once a block starts at or after the event's first
 * sample, which firstSampleAtOrAfter derives from the stamp.
 */
#include "control_sequence.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

namespace magnora::host {

namespace {

// The whole file as text; a file that cannot be opened or read fails.
std::string fileText(const std::string& path)
{
    // fclose runs on every way out, including the throws below.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                                &std::fclose);
    const auto failure = [&] {
        return Failure{exitSequenceFile, "cannot read " + path + ": " + std::strerror(errno)};
    };
    if (!file) throw failure();
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get())) throw failure();
    return text;
}

// Hexadecimal digits only, between minDigits and 8 of them.
std::optional<std::uint32_t> hexField(const std::string& text, std::size_t minDigits)
{
    // More than eight digits cannot fit 32 bits. from_chars takes no sign or "0x" prefix, so "0x1"
    // stops early and is refused.
    if (text.size() < minDigits || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, v, 16);
    if (error != std::errc() || stop != end) return std::nullopt;
    return v;
}

// "<seconds>.<fraction>" as one 64-bit count of 2^-32 s.
std::optional<std::uint64_t> timeStamp(const std::string& text)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::nullopt;
    const auto seconds = hexField(text.substr(0, dot), 1);
    const auto fraction = hexField(text.substr(dot + 1), 8);
    if (!seconds || !fraction) return std::nullopt;
    // For example, "e45377aa.40000000" gives 0xe45377aa40000000, a quarter second past the whole
    // seconds.
    return std::uint64_t(*seconds) << 32 | *fraction;
}

}  // namespace

ControlSequenceFile readControlSequence(const std::string& path, ControlTable& table)
{
    std::istringstream lines(fileText(path));
    ControlSequenceFile result;
    std::uint64_t origin = 0, previous = 0;
    int previousLine = 0;
    std::string line;
    // Skipped lines are counted too, so every message names the line as it stands in the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        const auto fail = [&](const std::string& message) {
            return Failure{exitSequenceFile, path + ":" + std::to_string(number) + ": " + message};
        };
        std::istringstream fields(line);
        std::string date, name, type, text, extra;
        if (!(fields >> date) || date[0] == '#') continue;
        // A fifth field read into extra also fails the line.
        if (!(fields >> name >> type >> text) || fields >> extra) {
            throw fail("expected \"<time stamp> <control> f|i <value>\"");
        }

        const std::optional<std::uint64_t> stamp = timeStamp(date);
        if (!stamp) {
            throw fail("'" + date + "' is not a time stamp: <seconds>.<fraction>, hexadecimal, "
                       "with eight digits of fraction");
        }
        // The first change sets the origin, so its time is 0 and it passes the order check.
        if (result.events.empty()) origin = previous = *stamp;
        // Equal times are allowed and keep file order; applyBefore writes them in that order, so
        // the later line's value stays.
        if (*stamp < previous) {
            throw fail("the time is earlier than that of line " + std::to_string(previousLine));
        }
        previous = *stamp;
        previousLine = number;

        const Control* control = table.byName(name);
        if (!control) throw fail("unknown control '" + name + "'");

        std::optional<FAUSTFLOAT> value;
        if (type == "f") {
            std::string problem;
            value = parseValue(text, problem);
            if (!value) throw fail(problem);
        } else if (type == "i") {
            const std::optional<long long> whole = parseWholeNumber(text);
            if (!whole) throw fail("'" + text + "' is not a whole number");
            value = FAUSTFLOAT(*whole);
        } else {
            throw fail("the type '" + type + "' is neither f nor i");
        }
        if (!control->inRange(*value)) {
            result.warnings.push_back(path + ":" + std::to_string(number) + ": "
                                      + outOfRangeWarning(name, *control, *value));
        }
        result.events.push_back({*stamp - origin, control->zone, *value, number});
    }
    return result;
}

std::uint64_t firstSampleAtOrAfter(std::uint64_t time, int rate)
{
    // Exact in 64 bits: seconds below 2^32 and a rate below 2^31 give a product below 2^63, and
    // the fraction's part is rounded up.
    const std::uint64_t seconds = time >> 32, fraction = time & 0xffff'ffffu;
    const std::uint64_t r = std::uint64_t(rate);
    // Rounds the fraction up. For example, 1.5 s (0x180000000) at 48000 Hz gives 48000 + 24000 =
    // 72000, and a time of 2^-32 s gives sample 1.
    return seconds * r + ((fraction * r + 0xffff'ffffu) >> 32);
}

void ControlSequence::applyBefore(std::uint64_t blockStart)
{
    // next_ persists between calls, so each event is written once and only later blocks can apply
    // the rest.
    for (; next_ < events_.size(); ++next_) {
        const ControlEvent& e = events_[next_];
        // The events are in time order, so once one is not due, none after it is; a block at 72000
        // applies a change at 72000, and one at 72001 waits for the next block.
        if (firstSampleAtOrAfter(e.time, rate_) > blockStart) break;
        *e.zone = e.value;
    }
}

}  // namespace magnora::host
