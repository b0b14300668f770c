#pragma once
// The cloud route of the transcription jobs over the cloud client: the
// account's token, the API server's address, the pieces of a long take, and
// the local pass over each answer.
#include <memory>

#include "managers/transcription_jobs/jobs.h"
#include "sorvi/sky/app.h"

namespace settings {
class SettingsHost;
}

namespace app {

std::shared_ptr<managers::transcription_jobs::JobCloud> job_cloud(sorvi::sky::SkyApp sky,
                                                                  std::shared_ptr<settings::SettingsHost> settings);

}  // namespace app
