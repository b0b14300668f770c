// What the page tests (node scripts) cannot make themselves, from the C++
// test fixtures:
//   vokra_page_rig model <file>   writes the planted Whisper model, which
//                                 answers "hei verden jeg heter Kari"
//   vokra_page_rig microphone     starts a PulseAudio daemon of its own with a
//                                 pipe source "mic" as the default source,
//                                 prints {"server":"unix:..."} on one line and
//                                 then answers lines on standard input:
//                                 "speak" queues the Norwegian utterance
//                                 between a second of silence on each side and
//                                 answers "spoken" once it is written; the
//                                 daemon stops when standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/testing/pulse_daemon.h"
#include "platform/testing/temp_dir.h"
#include "spoken_words.h"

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

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "model" && argc == 3) {
        dictation_test::write_planted_model(argv[2]);
        return 0;
    }
    if (what == "microphone") return microphone();
    std::fprintf(stderr, "usage: vokra_page_rig model <file> | microphone\n");
    return 2;
}
