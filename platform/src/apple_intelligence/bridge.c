/*
 * Stands in for Apple Intelligence where it cannot run: availability is 0, and a processing
 * request ignores its arguments and returns a heap-allocated failure that the caller passes to
 * free_apple_llm_response.
 */
#include "platform/apple_intelligence/bridge.h"

#include <stdlib.h>
#include <string.h>

int32_t is_apple_intelligence_available(void) { return 0; }

AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_content,
                                                        int32_t max_tokens) {
    (void)system_prompt;
    (void)user_content;
    (void)max_tokens;
    AppleLLMResponse* r = (AppleLLMResponse*)malloc(sizeof(AppleLLMResponse));
    if (r == NULL) return NULL;
    r->response = NULL;
    r->success = 0;
    /* Allocated with strdup because the release function frees this field; a string literal here
       would break it. */
    r->error_message = strdup("Apple Intelligence is not available in this build (SDK requirement not met).");
    return r;
}

void free_apple_llm_response(AppleLLMResponse* response) {
    if (response == NULL) return;
    free(response->response);
    free(response->error_message);
    free(response);
}
