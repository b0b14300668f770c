#pragma once
// The steps every settings load runs on the record it read: migrations of
// older stores (guarded by the keys the stored object lacks, and for the
// engine's device choice by the schema version), and the post-processing
// entries kept in line with the built-in provider list.
#include "json/strict.h"
#include "settings/app_settings.h"

namespace settings {

inline constexpr std::uint32_t kCurrentSchemaVersion = 2;

// Brings s up to date; `stored` is the stored value as it was (looked at,
// never changed). True when s changed.
bool apply_settings_migrations(AppSettings& s, const strict_json::Value& stored);

// Keeps only the built-in provider, switches post-processing off and fills
// the built-in provider's fields, key and model. True when s changed.
bool ensure_post_process_defaults(AppSettings& s);

}  // namespace settings
