#pragma once
// The on-device language model bridge (C interface). This build's bridge is
// a stub: the model is never available and every request gets a fixed error.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AppleLLMResponse {
    char* response;       // NUL-terminated UTF-8, or null
    int32_t success;      // 1: success
    char* error_message;  // NUL-terminated UTF-8, or null
} AppleLLMResponse;

// 1 when the model can be used.
int32_t is_apple_intelligence_available(void);
// A new record (free it with free_apple_llm_response), or null.
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_content,
                                                        int32_t max_tokens);
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}
#endif
