/*
 * Keeps the process-wide PolishHost behind a mutex as a shared, constant snapshot: set_host swaps
 * in a new one, while a caller of host() goes on with the one it took.
 */
#include "sorvi/polish/host.h"

#include <mutex>

namespace polish {
namespace {
std::mutex g_mu;
std::shared_ptr<const PolishHost>& slot() {
    static std::shared_ptr<const PolishHost> h = std::make_shared<PolishHost>();
    return h;
}
}  // namespace

std::shared_ptr<const PolishHost> host() {
    std::lock_guard lk(g_mu);
    return slot();
}

void set_host(PolishHost h) {
    auto made = std::make_shared<const PolishHost>(std::move(h));
    std::lock_guard lk(g_mu);
    slot() = std::move(made);
}

sidecar::Sidecar& server() {
    const auto h = host();
    return h->server != nullptr ? *h->server : sidecar::polish_sidecar();
}

}  // namespace polish
