// The account's records for the page's typed bindings.
#include "command_frame/type_expressions.h"

namespace commands::describers {

// Each inner brace is one value in the spelling the page uses. "email" is a value here though
// sorvi_auth_start answers it with internal.
command_frame::TypeDescription AuthProvider(command_frame::TypeRegistry& r) {
    return describe_enum(r, "AuthProvider",
                         {"The sign-in buttons. `Email` (T41) is the code-by-mail fallback; it has", "no browser flow."},
                         {{"google"}, {"microsoft"}, {"email"}, {"apple"}});
}

// email and provider may be null, so the page must allow for either being absent; signed_in may
// not.
command_frame::TypeDescription AuthStatus(command_frame::TypeRegistry& r) {
    return describe_record(r, "AuthStatus", {"What `sorvi_auth_status` returns."},
                           {{"signed_in", "bool"}, {"email", "string | null"}, {"provider", "AuthProvider | null"}});
}

// One list covers the browser, mail and password commands, so a given command returns just some of
// these: ports_busy comes from sorvi_auth_start, weak_password from check_password.
command_frame::TypeDescription AuthError(command_frame::TypeRegistry& r) {
    return describe_enum(r, "AuthError", {"Why a command failed. The frontend maps each to a Norwegian line."},
                         {{"cancelled"},     {"timed_out"},   {"ports_busy"},       {"browser"},
                          {"denied"},        {"network"},     {"server"},           {"keychain"},
                          {"unsupported"},   {"internal"},    {"invalid_email"},    {"wrong_code"},
                          {"rate_limited"},  {"email_not_set_up"}, {"wrong_password"}, {"email_not_confirmed"},
                          {"weak_password"}, {"same_password"},    {"already_registered"}});
}

// status is not nullable: when confirm is true, sorvi_auth_signup fills it with a default
// AuthStatus, so confirm has to be read first.
command_frame::TypeDescription SignupResult(command_frame::TypeRegistry& r) {
    return describe_record(r, "SignupResult",
                           {"T91: `sorvi_auth_signup`'s answer: `confirm` means «type the code from",
                            "the mail»; otherwise `status` is the new session (confirmation off)."},
                           {{"confirm", "bool"}, {"status", "AuthStatus"}});
}

}  // namespace commands::describers
