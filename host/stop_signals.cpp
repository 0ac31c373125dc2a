#include "stop_signals.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace magnora::host {

namespace {

// The signals besides the real-time ones (SIGRTMIN to SIGRTMAX) whose default action ends the
// process, but for SIGPIPE and SIGXFSZ, which the program ignores.
struct NamedSignal {
    int number;
    const char* name;
};
constexpr NamedSignal stopSignals[] = {
    {SIGHUP, "SIGHUP"},     {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},     {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
    {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},       {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"},   {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},   {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},     {SIGSYS, "SIGSYS"},
};

// All that the handler reads, in static storage. The texts are written before the handlers are
// installed; the temporary file is set and cleared with the signals held.
struct StopState {
    char program[256];
    char output[PATH_MAX];
    char names[NSIG][16];
    struct sigaction previous[NSIG];  // the action each caught signal had: the process ends by it
    sigset_t caught;
    int directory = -1;
    char temporary[NAME_MAX + 1];
    volatile sig_atomic_t hasTemporary = 0;
    volatile sig_atomic_t progressShown = 0;
};
StopState state;

template <std::size_t size>
void copyText(char (&to)[size], const char* from)
{
    std::snprintf(to, size, "%s", from);
}

// Only async-signal-safe calls from here to the end of stop().
void say(const char* text)
{
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= std::size_t(n);
    }
}

extern "C" void stop(int signal)
{
    if (state.hasTemporary) unlinkat(state.directory, state.temporary, 0);
    if (state.progressShown) say("\r\033[K");
    say(state.program);
    say(": stopped by ");
    say(state.names[signal]);
    say(": ");
    say(state.output);
    say(" is left as it was\n");
    // The signal is held while its handler runs: raised again, it is taken as soon as the
    // handler returns, by the action it had before (the default: the process ends by it).
    sigaction(signal, &state.previous[signal], nullptr);
    raise(signal);
}

}  // namespace

void ignoreWriteSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void catchStopSignals(const std::string& program, const std::string& output)
{
    copyText(state.program, program.c_str());
    copyText(state.output, output.c_str());
    for (const NamedSignal& s : stopSignals) copyText(state.names[s.number], s.name);
    copyText(state.names[SIGRTMIN], "SIGRTMIN");
    for (int s = SIGRTMIN + 1; s <= SIGRTMAX; ++s) {
        copyText(state.names[s], ("SIGRTMIN+" + std::to_string(s - SIGRTMIN)).c_str());
    }

    sigemptyset(&state.caught);
    for (int s = 1; s < NSIG; ++s) {
        if (state.names[s][0] == '\0' || sigaction(s, nullptr, &state.previous[s]) != 0) continue;
        if (state.previous[s].sa_handler != SIG_IGN) sigaddset(&state.caught, s);
    }
    struct sigaction action{};
    action.sa_handler = stop;
    action.sa_mask = state.caught;  // one stop at a time
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&state.caught, s)) sigaction(s, &action, nullptr);
    }
}

void setStopTemporary(int directory, const char* name)
{
    state.hasTemporary = 0;
    if (!name) return;
    state.directory = directory;
    copyText(state.temporary, name);
    state.hasTemporary = 1;
}

void stopClearsProgress() { state.progressShown = 1; }

StopSignalsHeld::StopSignalsHeld() { sigprocmask(SIG_BLOCK, &state.caught, &saved_); }

StopSignalsHeld::~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void holdStopSignals() { sigprocmask(SIG_BLOCK, &state.caught, nullptr); }

}  // namespace magnora::host
