// The file programs' command line: the class's controls as options, the block size, the tail,
// the control-sequence file and the two file names, each checked before any file is opened.
#pragma once

#include <faust/dsp/dsp.h>
#include <faust/gui/MapUI.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace magnora::host {

// Exit statuses, one per kind of failure. A run stopped by a signal exits with 128 plus the
// signal's number, as a shell reports a process the signal ended.
enum ExitStatus : int {
    exitDone = 0,
    exitInternal = 1,      // out of memory or another failure of the program itself
    exitUsage = 2,         // the command line
    exitSequenceFile = 3,  // the control-sequence file (-ct)
    exitInput = 4,         // the input file
    exitOutput = 5,        // the output file
};

// A failure that ends the run: its exit status and the message for standard error. Thrown, so
// that the destructors on the way out close what is open and remove the temporary output.
struct Failure {
    int status;
    std::string message;
};

inline constexpr int defaultBlockSize = 64;
inline constexpr int maxBlockSize = 8192;
// The tail is computed block by block, so its length costs time and disk, not memory. The bound
// stops a mistyped number from running for hours: 1e8 samples is about 35 minutes at 48 kHz.
inline constexpr long long maxTail = 100'000'000;

// One control of the class as an option: "-" and its label lower-cased, letters and digits only.
// A check box has no range or default of its own: it is 0 or 1, and 0 after init.
struct Control {
    std::string label;
    std::string option;
    FAUSTFLOAT* zone;
    FAUSTFLOAT init;
    FAUSTFLOAT min;
    FAUSTFLOAT max;
    bool checkBox;

    bool inRange(FAUSTFLOAT v) const { return min <= v && v <= max; }
};

// The class's controls, found through its buildUserInterface. FAUST's MapUI underneath resolves
// the names a control-sequence file uses for a control: its full path, short name or label.
class ControlTable : public MapUI {
  public:
    explicit ControlTable(dsp& processor) { processor.buildUserInterface(this); }

    const std::vector<Control>& controls() const { return controls_; }
    const Control* byOption(const std::string& option) const;
    const Control* byName(const std::string& name);

    void addButton(const char* label, FAUSTFLOAT* zone) override;
    void addCheckButton(const char* label, FAUSTFLOAT* zone) override;
    void addVerticalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init, FAUSTFLOAT min,
                           FAUSTFLOAT max, FAUSTFLOAT step) override;
    void addHorizontalSlider(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init, FAUSTFLOAT min,
                             FAUSTFLOAT max, FAUSTFLOAT step) override;
    void addNumEntry(const char* label, FAUSTFLOAT* zone, FAUSTFLOAT init, FAUSTFLOAT min,
                     FAUSTFLOAT max, FAUSTFLOAT step) override;

  private:
    std::vector<Control> controls_;
};

// The whole text as one number of the sample type: as strtod reads it (decimal or C hexadecimal),
// rounded to FAUSTFLOAT as the zones hold it. Nothing, and why in problem, where the text is not
// wholly a finite number or the number rounds to infinity in the sample type.
std::optional<FAUSTFLOAT> parseValue(const std::string& text, std::string& problem);

// The whole text as a whole number in decimal digits, with an optional minus sign.
std::optional<long long> parseWholeNumber(const std::string& text);

// A control value outside the control's range is taken as given, with this warning; name is the
// control as the user wrote it.
std::string outOfRangeWarning(const std::string& name, const Control& control, FAUSTFLOAT value);

// The number as the options show it: the shortest text that reads back as the same FAUSTFLOAT.
std::string shortest(FAUSTFLOAT value);

struct Settings {
    std::vector<std::pair<FAUSTFLOAT*, FAUSTFLOAT>> values;  // in the order given: the last wins
    int blockSize = defaultBlockSize;
    long long tail = 0;
    std::string sequenceFile;  // empty: none
    std::string input;
    std::string output;
    bool help = false;  // -h: show the help and do nothing else
    std::vector<std::string> warnings;
};

// The settings of a command line (argv without the program name). Options and file names may
// come in any order; an option's value is always the next argument, so "-drive -0.5" is a value.
// Values outside a control's range leave a warning in the settings. Throws a Failure with
// exitUsage naming the argument at fault.
Settings parseCommandLine(const std::vector<std::string>& args, const ControlTable& table);

std::string usageLine(const std::string& program);
std::string helpText(const std::string& program, const ControlTable& table);

}  // namespace magnora::host
