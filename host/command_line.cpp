/*
 * Turns the program's arguments into Settings, and writes its usage and help text. ControlTable
 * records each control the processing class declares through MapUI's add calls, together with an
 * option name made from its label; the program's own options come from a fixed table. A control
 * value must read wholly as a finite number that fits the sample type, and a value outside the
 * control's range only adds a warning. Counts must be whole numbers within inclusive bounds. Every
 * refusal is thrown as a Failure with exitUsage.
 */
#include "command_line.h"

#include "magnora_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace magnora::host {

namespace {

// "-" followed by the label's letters and digits in lower case, with everything else dropped:
// "Tape Hiss" becomes "-tapehiss". Labels that differ only in case or punctuation give the same
// option, and byOption then finds the first of them.
std::string optionName(const std::string& label)
{
    std::string option = "-";
    for (unsigned char c : label) {
        if (std::isalnum(c)) option += char(std::tolower(c));
    }
    return option;
}

// The program's own options besides the controls. Each takes a value.
enum class Setting { blockSize, tail, sequenceFile };

struct SettingOption {
    const char* name;
    Setting setting;
};

// The long forms are those FAUST's file programs accept.
constexpr SettingOption settingOptions[] = {
    {"-bs", Setting::blockSize},   {"--buffer-size", Setting::blockSize},
    {"-c", Setting::tail},         {"--continue", Setting::tail},
    {"-ct", Setting::sequenceFile},
};

const SettingOption* findSetting(const std::string& name)
{
    for (const SettingOption& s : settingOptions) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "-help" || arg == "--help"; }

Failure usageFailure(const std::string& message) { return {exitUsage, message}; }

// Both bounds are inclusive. The message names the option and the text as the user gave it, for
// either fault.
long long countIn(const std::string& option, const std::string& text, long long min, long long max)
{
    const std::optional<long long> n = parseWholeNumber(text);
    if (!n) throw usageFailure(option + ": '" + text + "' is not a whole number");
    if (*n < min || *n > max) {
        throw usageFailure(option + ": " + text + " is out of range " + std::to_string(min) + ".."
                           + std::to_string(max));
    }
    return *n;
}

}  // namespace

// controls_ is in declaration order, so when two options collide the earlier control wins.
const Control* ControlTable::byOption(const std::string& option) const
{
    for (const Control& c : controls_) {
        if (c.option == option) return &c;
    }
    return nullptr;
}

// The name is mapped to a zone through MapUI and the entry is then matched by zone. Any name that
// MapUI maps to that zone finds the same entry.
const Control* ControlTable::byName(const std::string& name)
{
    const FAUSTFLOAT* zone = getParamZone(name);
    for (const Control& c : controls_) {
        if (c.zone == zone) return &c;
    }
    return nullptr;
}

void ControlTable::addButton(const char* label, FAUSTFLOAT* zone)
{
    // Buttons and check buttons are kept as 0..1 with default 0 and checkBox set, which the help
    // prints as "0 or 1". Forwarding to MapUI keeps byName's zone lookup working.
    controls_.push_back({label, optionName(label), zone, 0, 0, 1, true});
    MapUI::addButton(label, zone);
}

void ControlTable::addCheckButton(const char* label, FAUSTFLOAT* zone)
{
    controls_.push_back({label, optionName(label), zone, 0, 0, 1, true});
    MapUI::addCheckButton(label, zone);
}

void ControlTable::addVerticalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init,
                                     FAUSTFLOAT min, FAUSTFLOAT max, FAUSTFLOAT step)
{
    // The step is forwarded to MapUI but not kept in the table.
    controls_.push_back({label, optionName(label), zone, init, min, max, false});
    MapUI::addVerticalSlider(label, zone, init, min, max, step);
}

void ControlTable::addHorizontalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init,
                                       FAUSTFLOAT min, FAUSTFLOAT max, FAUSTFLOAT step)
{
    controls_.push_back({label, optionName(label), zone, init, min, max, false});
    MapUI::addHorizontalSlider(label, zone, init, min, max, step);
}

void ControlTable::addNumEntry(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init,
                               FAUSTFLOAT min, FAUSTFLOAT max, FAUSTFLOAT step)
{
    controls_.push_back({label, optionName(label), zone, init, min, max, false});
    MapUI::addNumEntry(label, zone, init, min, max, step);
}

std::optional<FAUSTFLOAT> parseValue(const std::string& text, std::string& problem)
{
    // The message is set before any check, so every refusal up to the overflow case reports "not a
    // finite number".
    problem = "'" + text + "' is not a finite number";
    // strtod would skip leading white space; "wholly a number" does not.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
    // A number rounds to infinity from half a unit in the last place above the sample type's
    // largest value on (for double, beyond it: strtod says so with ERANGE). Below that it rounds
    // to the largest value at most, which the clamp gives without leaving the type's range.
    using Limits = std::numeric_limits<FAUSTFLOAT>;
    const double largest = double(Limits::max());
    // This is the largest value plus half a unit in its last place. For float that is FLT_MAX +
    // 2^103: text at or above it would round to infinity. For double the sum itself rounds to
    // infinity, so only strtod's ERANGE catches overflow there.
    const double overflow = largest + std::ldexp(1.0, Limits::max_exponent - Limits::digits - 1);
    // An infinity without ERANGE was spelled out in the text ("inf", "infinity"). It is refused
    // with the "not a finite number" message.
    if (std::isinf(v) && errno != ERANGE) return std::nullopt;
    // An overflow, as opposed to an infinity written in the text, gets its own message naming the
    // sample width.
    if (std::isinf(v) || std::fabs(v) >= overflow) {
        problem = "'" + text + "' rounds to infinity in " + std::to_string(8 * sizeof(FAUSTFLOAT))
                  + "-bit samples";
        return std::nullopt;
    }
    // Values between largest and the threshold clamp to largest, so the conversion to FAUSTFLOAT
    // stays within the type's range.
    return FAUSTFLOAT(std::clamp(v, -largest, largest));
}

std::optional<long long> parseWholeNumber(const std::string& text)
{
    long long n = 0;
    const char* end = text.data() + text.size();
    // from_chars takes an optional minus but no plus sign or white space. A value beyond long long
    // gives an error, and trailing characters leave stop short of end; both give nullopt.
    const auto [stop, error] = std::from_chars(text.data(), end, n);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return n;
}

std::string shortest(FAUSTFLOAT value)
{
    char text[64];
    // to_chars without a precision gives the shortest text that reads back as the same value, so
    // 0.1f prints as "0.1".
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string outOfRangeWarning(const std::string& name, const Control& control, FAUSTFLOAT value)
{
    return "warning: " + name + " " + shortest(value) + " is outside its range "
           + shortest(control.min) + ".." + shortest(control.max) + ": taken as given";
}

Settings parseCommandLine(const std::vector<std::string>& args, const ControlTable& table)
{
    Settings settings;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything not starting with '-' counts as a file name, including an empty argument. The
        // empty case is refused later with its own message.
        if (arg.empty() || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        // Help returns at once and ignores the rest of the line, even when file names are missing.
        if (isHelp(arg)) {
            settings.help = true;
            return settings;
        }
        const Control* control = table.byOption(arg);
        const SettingOption* setting = findSetting(arg);
        if (!control && !setting) throw usageFailure("unknown option " + arg);
        // The next argument is always taken as the value, even if it starts with '-', so "-drive
        // -3" works.
        if (i + 1 == args.size()) throw usageFailure(arg + ": the value is missing");
        const std::string& text = args[++i];

        // A control is tried before a setting, so a control whose option is "-bs", "-c" or "-ct"
        // shadows that setting.
        if (control) {
            std::string problem;
            const std::optional<FAUSTFLOAT> value = parseValue(text, problem);
            if (!value) throw usageFailure(arg + ": " + problem);
            if (!control->inRange(*value)) {
                // Warnings are only collected here; the value is still used as given.
                settings.warnings.push_back(outOfRangeWarning(arg, *control, *value));
            }
            // Each occurrence is appended in command-line order, so a control given twice appears
            // twice. A repeated setting just overwrites the earlier one.
            settings.values.emplace_back(control->zone, *value);
            continue;
        }
        switch (setting->setting) {
            case Setting::blockSize:
                settings.blockSize = int(countIn(arg, text, 1, maxBlockSize));
                break;
            case Setting::tail:
                settings.tail = countIn(arg, text, 0, maxTail);
                break;
            case Setting::sequenceFile:
                settings.sequenceFile = text;
                break;
        }
    }
    // There must be exactly two file names, the input first and then the output.
    if (files.size() < 2) {
        throw usageFailure(files.empty() ? "the input and output file names are missing"
                                         : "the output file name is missing");
    }
    if (files.size() > 2) throw usageFailure("one file name too many: " + files[2]);
    if (files[0].empty()) throw usageFailure("the input file name is empty");
    if (files[1].empty()) throw usageFailure("the output file name is empty");
    settings.input = files[0];
    settings.output = files[1];
    return settings;
}

std::string usageLine(const std::string& program)
{
    return "usage: " + program + " [options] input output   (-h lists the options)";
}

std::string helpText(const std::string& program, const ControlTable& table)
{
    std::ostringstream s;
    s << "usage: " << program << " [options] input output\n\n"
      << "Runs channel 1 of the input sound file through Magnora (designed for " << designRate
      << " Hz, " << 8 * sizeof(FAUSTFLOAT) << "-bit\nsamples) and writes the result to output, "
      << "one channel in the input's file format.\nOptions may come in any order.\n\n"
      << "Controls (a value outside the range is taken as given, with a warning):\n";
    for (const Control& c : table.controls()) {
        std::string name = "  " + c.option + " VALUE";
        // Each option column is padded to 26 characters, with at least one space even when the
        // option name is longer.
        name.resize(std::max<std::size_t>(name.size() + 1, 26), ' ');
        s << name;
        if (c.checkBox) {
            s << "0 or 1 (off or on), default 0\n";
        } else {
            s << shortest(c.min) << " .. " << shortest(c.max) << ", default " << shortest(c.init)
              << "\n";
        }
    }
    s << "\nProcessing:\n"
      << "  -bs N, --buffer-size N  samples per block, 1 .. " << maxBlockSize << ", default "
      << defaultBlockSize << "\n"
      << "  -c N, --continue N      tail: N samples of silence run after the input, 0 .. "
      << maxTail << ", default 0\n"
      << "  -ct FILE                control sequence: timed control changes, one per line,\n"
      << "                          \"<seconds>.<fraction> <control> f|i <value>\" (hexadecimal\n"
      << "                          time stamps, counted from the first change); a change applies\n"
      << "                          from the first block that starts at or after its time\n"
      << "  -h, -help, --help       this help\n\n"
      << "Exit status: 0 done, 1 internal failure, 2 command line, 3 control sequence file,\n"
      << "4 input file, 5 output file, 128+N stopped by signal N. On any failure an existing\n"
      << "output file is left as it was.\n";
    return s.str();
}

}  // namespace magnora::host
