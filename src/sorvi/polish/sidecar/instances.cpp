// The two process-wide servers. The polish instance warms the whole-text
// chain with the prompt of the current word list and written form.
#include "sorvi/polish/host.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace polish::sidecar {

Sidecar& polish_sidecar() {
    static Sidecar* instance = [] {
        SidecarOptions o;
        o.warm_system_prompt = [] {
            const auto h = host();
            return build_system_prompt(h->polish_vocabulary ? h->polish_vocabulary() : std::vector<VocabularyEntry>{},
                                       h->keep_spoken_forms && h->keep_spoken_forms());
        };
        return new Sidecar(std::move(o));
    }();
    return *instance;
}

Sidecar& minutes_sidecar() {
    static Sidecar* instance = new Sidecar();
    return *instance;
}

}  // namespace polish::sidecar
