// What the page tests (node scripts) cannot make themselves, from the C++
// test fixtures:
//   vokra_page_rig model <file>   writes the planted Whisper model, which
//                                 answers "hei verden jeg heter Kari"
//   vokra_page_rig meeting-model <file>
//                                 a planted Whisper model for meetings: every
//                                 30-second window reads as 18 short
//                                 sentences, 63 words
//   vokra_page_rig minutes-model <file>
//                                 llama-server's tiny model (its answers are
//                                 "aaa..." to the token limit)
//   vokra_page_rig fonts <dir> dejavu|noto
//                                 writes <dir>/fonts.conf, the fonts of a
//                                 Debian desktop as set-up installs them
//                                 (fonts-dejavu-core, or fonts-noto-core
//                                 beside it), and prints its path
//   vokra_page_rig bus            starts a private session bus that starts only
//                                 the suite's own services, as the C++ tests'
//                                 buses do, prints {"address":"...",
//                                 "services":[those names]} on one line and
//                                 stops it, with what it started, when
//                                 standard input closes or on SIGTERM
//   vokra_page_rig microphone     starts a PulseAudio daemon of its own with a
//                                 pipe source "mic" as the default source,
//                                 prints {"server":"unix:..."} on one line and
//                                 then answers lines on standard input:
//                                 "speak" queues the Norwegian utterance
//                                 between a second of silence on each side and
//                                 answers "spoken" once it is written; the
//                                 daemon stops when standard input closes.
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/testing/fonts.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/temp_dir.h"
#include "spoken_words.h"
#include "tiny_llama.h"

namespace {

int microphone() {
    platform::testing::PulseDaemon pulse;
    if (!pulse.ok()) {
        std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
        return 1;
    }
    auto mic = pulse.add_pipe_source("mic", "Test Mic");
    if (!mic || !pulse.pactl({"set-default-source", "mic"})) {
        std::fprintf(stderr, "no pipe source\n");
        return 1;
    }
    platform::testing::TempDir scratch{"page-rig"};
    const auto utterance = dictation_test::norwegian_speech(scratch.path());
    if (utterance.empty()) {
        std::fprintf(stderr, "espeak-ng and sox make the speech\n");
        return 1;
    }
    mic->start();
    std::cout << "{\"server\":\"" << pulse.server() << "\"}" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "speak") {
            mic->queue(dictation_test::framed_in_silence(utterance));
            const bool done = mic->wait_drained(std::chrono::seconds(60));
            std::cout << (done ? "spoken" : "stuck") << std::endl;
        }
    }
    return 0;
}

// A session bus until standard input closes or SIGTERM (or SIGINT) comes,
// which the test that started it sends as it ends: either way the bus and
// the services it started are stopped before the rig ends.
int bus() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &ending, nullptr) != 0) return 1;
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0) return 1;
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the test's process gone
    platform::testing::PrivateSessionBus session;
    if (!session.ok()) {
        std::fprintf(stderr, "no dbus-daemon could be started\n");
        return 1;
    }
    std::cout << "{\"address\":\"" << session.address() << "\",\"services\":[";
    const char* comma = "";
    for (const char* name : platform::testing::kSuiteServices) {
        std::cout << comma << '"' << name << '"';
        comma = ",";
    }
    std::cout << "]}" << std::endl;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    for (char buf[256];;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) break;
        if (fds[0].revents != 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    ::close(signals);
    return 0;
}

// The set's fontconfig file; every file it names is there.
int fonts(const char* dir, const char* name) {
    const auto set = platform::testing::font_set(name);
    if (!set) {
        std::fprintf(stderr, "no font set %s: dejavu or noto\n", name);
        return 2;
    }
    for (const auto& pattern : set->files) {
        glob_t g{};
        const bool found = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
        ::globfree(&g);
        if (!found) {
            std::fprintf(stderr, "no font %s (tools/setup.sh installs it)\n", pattern.c_str());
            return 1;
        }
    }
    const auto file = platform::testing::write_fontconfig(dir, *set);
    if (!file) {
        std::fprintf(stderr, "could not write %s/fonts.conf\n", dir);
        return 1;
    }
    std::cout << file->string() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "model" && argc == 3) {
        dictation_test::write_planted_model(argv[2]);
        return 0;
    }
    if (what == "meeting-model" && argc == 3) {
        namespace fx = tvk::fixtures;
        // "." is its own byte piece: the words come as sentences, so the
        // transcript has short lines.
        constexpr std::int32_t kFullStop = '.';
        std::vector<std::int32_t> script;
        for (int i = 0; i < 9; ++i)
            for (std::int32_t w : {fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter, fx::kWordKari, kFullStop,
                                   fx::kWordOg, fx::kWordTakk, kFullStop})
                script.push_back(w);
        script.push_back(fx::kWhisperEot);
        fx::write_planted_gguf(fx::planted_script(3, script), argv[2]);
        return 0;
    }
    if (what == "minutes-model" && argc == 3) {
        polish_test::write_tiny_llama(argv[2]);
        return 0;
    }
    if (what == "fonts" && argc == 4) return fonts(argv[2], argv[3]);
    if (what == "microphone") return microphone();
    if (what == "bus") return bus();
    std::fprintf(stderr, "usage: vokra_page_rig model|meeting-model|minutes-model <file> | fonts <dir> dejavu|noto | bus | microphone\n");
    return 2;
}
