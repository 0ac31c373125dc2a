// Stopping a run by a signal without leaving a stray file.
//
// Every signal whose default action would end the process is caught, but for two the program
// ignores: SIGPIPE, so that a message lost on a closed pipe never costs the output (the write
// fails instead, and standard output's failures are reported), and SIGXFSZ, so that a write
// beyond a file-size limit fails like a full disk. A signal ignored when the program starts (as
// nohup leaves SIGHUP) stays ignored. The handler removes the temporary output, says so on
// standard error and ends the process by the same signal, so that the caller sees 128 + N.
// Only SIGKILL can leave the temporary file behind.
#pragma once

#include <signal.h>

#include <string>

namespace magnora::host {

// Ignores SIGPIPE and SIGXFSZ; done first, before anything is written.
void ignoreWriteSignals();

// Catches the signals that stop a run, which writes program and output into its message.
void catchStopSignals(const std::string& program, const std::string& output);

// The temporary output that a stop removes: name in the directory open as directory, or none
// (nullptr). Set and cleared with the stop signals held, so that a stop finds the file and its
// name together.
void setStopTemporary(int directory, const char* name);

// A progress line is on standard error: a stop clears it before its message.
void stopClearsProgress();

// Holds the stop signals for its lifetime: one that arrives meanwhile waits until the end.
class StopSignalsHeld {
  public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  private:
    sigset_t saved_;
};

// Holds the stop signals from here to the end of the process: once the output has its name, the
// run is complete and a stop has nothing left to stop.
void holdStopSignals();

}  // namespace magnora::host
