/*
 * taleverk: speech recognition on ggml, behind one flat C interface.
 *
 * Conventions that hold for every function below:
 *
 *   Status. Every entry point that can fail returns a taleverk_status
 *   (0 = ok, see the TALEVERK_STATUS_ constants); taleverk_status_string
 *   gives its fixed text. No C++ exception ever leaves the library: an
 *   allocation failure becomes TALEVERK_STATUS_OUT_OF_MEMORY, anything else
 *   TALEVERK_STATUS_BACKEND_ERROR, each logged once at error level.
 *
 *   Records. Every struct passed by pointer begins with uint64_t struct_size,
 *   the size of the record as the caller compiled it. The library
 *     - takes a null pointer to an optional record as all defaults;
 *     - refuses a struct_size below the record's minimum
 *       (TALEVERK_<RECORD>_MIN_SIZE) with TALEVERK_STATUS_BAD_STRUCT_SIZE,
 *       and a null pointer to a required record with INVALID_ARGUMENT;
 *     - reads and writes only the first min(struct_size, sizeof) bytes, so an
 *       older, shorter record keeps working;
 *     - zeroes that prefix of a record it fills, keeping struct_size;
 *     - never keeps a pointer to a caller's record after returning.
 *   Each record has an initialiser <record>_init that zeroes it, sets
 *   struct_size to the full size and sets the documented defaults. The byte
 *   layout is the binary interface: little-endian, 64-bit pointers.
 *
 *   Handles. Models, sessions and devices are opaque pointers. A model is
 *   released with taleverk_model_free, a session with taleverk_session_free
 *   (before its model); devices belong to the library. Strings returned by
 *   the library (also inside records) are owned by the object they came from
 *   and stay valid until that object's next mutating call or its release.
 *
 *   Audio is mono 32-bit float at 16 kHz; times in results are milliseconds
 *   from the start of the audio.
 *
 *   Logging. Lines go to standard error until taleverk_log_set installs a
 *   callback; a null callback silences the library (ggml's lines included).
 */
#ifndef TALEVERK_H
#define TALEVERK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TALEVERK_API __declspec(dllexport)
#else
#define TALEVERK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status ---------------------------------------------------------- */

typedef int32_t taleverk_status;

enum {
    TALEVERK_STATUS_OK = 0,
    TALEVERK_STATUS_INVALID_ARGUMENT = 1,
    TALEVERK_STATUS_NOT_IMPLEMENTED = 2,
    TALEVERK_STATUS_FILE_NOT_FOUND = 3,
    TALEVERK_STATUS_GGUF_LOAD_ERROR = 4,
    TALEVERK_STATUS_UNSUPPORTED_ARCH = 5,
    TALEVERK_STATUS_UNSUPPORTED_VARIANT = 6,
    TALEVERK_STATUS_OUT_OF_MEMORY = 7,
    TALEVERK_STATUS_BACKEND_ERROR = 8,
    TALEVERK_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TALEVERK_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TALEVERK_STATUS_UNSUPPORTED_TASK = 11,
    TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    TALEVERK_STATUS_ABORTED = 13,
    TALEVERK_STATUS_BAD_STRUCT_SIZE = 14,
    TALEVERK_STATUS_PNC_UNSUPPORTED = 15, /* reserved */
    TALEVERK_STATUS_ITN_UNSUPPORTED = 16, /* reserved */
    TALEVERK_STATUS_AUDIO_TOO_LONG = 17,
    TALEVERK_STATUS_OUTPUT_TRUNCATED = 18,
    TALEVERK_STATUS_OUTPUT_REPETITION = 19,
    TALEVERK_STATUS_WRONG_ROLE = 20,
    TALEVERK_STATUS_AUDIO_TOO_SHORT = 21
};

/* ---- enumerations ---------------------------------------------------- */

enum { TALEVERK_TASK_TRANSCRIBE = 0, TALEVERK_TASK_TRANSLATE = 1, TALEVERK_TASK_INSTRUCT = 2 };

enum {
    TALEVERK_TIMESTAMPS_NONE = 0,
    TALEVERK_TIMESTAMPS_AUTO = 1,
    TALEVERK_TIMESTAMPS_SEGMENT = 2,
    TALEVERK_TIMESTAMPS_WORD = 3,
    TALEVERK_TIMESTAMPS_TOKEN = 4
};

/* pnc, itn and diarize controls */
enum { TALEVERK_CONTROL_DEFAULT = 0, TALEVERK_CONTROL_OFF = 1, TALEVERK_CONTROL_ON = 2 };

enum {
    TALEVERK_BACKEND_AUTO = 0,
    TALEVERK_BACKEND_CPU = 1,
    TALEVERK_BACKEND_METAL = 2,
    TALEVERK_BACKEND_VULKAN = 3,
    TALEVERK_BACKEND_CPU_ACCEL = 4,
    TALEVERK_BACKEND_CUDA = 5,
    TALEVERK_BACKEND_ROCM = 6
};

/* allowed-backend mask bits; the CPU is always allowed */
#define TALEVERK_ALLOW_CPU 0x1u
#define TALEVERK_ALLOW_METAL 0x2u
#define TALEVERK_ALLOW_VULKAN 0x4u
#define TALEVERK_ALLOW_CUDA 0x8u
#define TALEVERK_ALLOW_ROCM 0x10u
#define TALEVERK_ALLOW_OTHER 0x80000000u
#define TALEVERK_ALLOW_ALL 0xFFFFFFFFu

/* model roles */
#define TALEVERK_ROLE_ASR 0x1u
#define TALEVERK_ROLE_DIARIZE 0x2u
#define TALEVERK_ROLE_LANGID 0x4u
#define TALEVERK_ROLE_VAD 0x8u

/* feature bit numbers for taleverk_model_supports */
enum {
    TALEVERK_FEATURE_INITIAL_PROMPT = 0,
    TALEVERK_FEATURE_LONG_FORM = 2,
    TALEVERK_FEATURE_PNC = 4,
    TALEVERK_FEATURE_ITN = 5,
    TALEVERK_FEATURE_DIARIZATION = 6,
    TALEVERK_FEATURE_VOCABULARY = 7,
    TALEVERK_FEATURE_CONTEXT_PROMPT = 8,
    TALEVERK_FEATURE_INSTRUCT = 9,
    TALEVERK_FEATURE_TRANSCRIPT_PREFIX = 10
};

/* log levels */
enum {
    TALEVERK_LOG_INFO = 1,
    TALEVERK_LOG_WARN = 2,
    TALEVERK_LOG_ERROR = 3,
    TALEVERK_LOG_DEBUG = 4,
    TALEVERK_LOG_CONT = 5
};

/* extension scopes for taleverk_model_accepts_ext_kind */
enum { TALEVERK_EXT_SCOPE_RUN = 0, TALEVERK_EXT_SCOPE_STREAM = 1, TALEVERK_EXT_SCOPE_DIARIZE = 2 };

/* four-character extension kind: TALEVERK_FOURCC('P','K','S','T') == 0x54534B50 */
#define TALEVERK_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* ---- handles --------------------------------------------------------- */

typedef struct taleverk_model taleverk_model;
typedef struct taleverk_session taleverk_session;
typedef struct taleverk_device taleverk_device;
typedef struct taleverk_vad_session taleverk_vad_session;

/* ---- records --------------------------------------------------------- */

#define TALEVERK_MODEL_LOAD_PARAMS_MIN_SIZE 24
typedef struct taleverk_model_load_params {
    uint64_t struct_size;
    int32_t backend;         /* TALEVERK_BACKEND_*, default AUTO */
    taleverk_device* device; /* optional; null = choose by backend */
} taleverk_model_load_params;

#define TALEVERK_BACKEND_INIT_PARAMS_MIN_SIZE 20
typedef struct taleverk_backend_init_params {
    uint64_t struct_size;
    const char* backend_dir;   /* optional directory of backend modules */
    uint32_t allowed_backends; /* TALEVERK_ALLOW_* mask, default ALL */
} taleverk_backend_init_params;

#define TALEVERK_DEVICE_INFO_MIN_SIZE 32
typedef struct taleverk_device_info {
    uint64_t struct_size;
    const char* name;
    const char* description;
    const char* kind;      /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown" */
    const char* device_id; /* may be null */
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t device_type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
} taleverk_device_info;

#define TALEVERK_SESSION_PARAMS_MIN_SIZE 16
typedef struct taleverk_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* at most this many per graph, fewer for small graphs; 0 = default */
    int32_t precision; /* 0 default, 1 f32, 2 f16 */
    int32_t n_ctx;     /* decoder context; 0 = default; read when struct_size >= 20 */
} taleverk_session_params;

#define TALEVERK_RUN_PARAMS_MIN_SIZE 68
typedef struct taleverk_run_params {
    uint64_t struct_size;
    int32_t task;       /* TALEVERK_TASK_*, default TRANSCRIBE */
    int32_t timestamps; /* TALEVERK_TIMESTAMPS_*, default AUTO */
    int32_t pnc;        /* TALEVERK_CONTROL_* */
    int32_t itn;
    int32_t diarize;
    const char* language;        /* null = detect or model default */
    const char* target_language; /* null = none */
    uint8_t keep_special_tags;
    const void* extension; /* optional taleverk_ext-headed record */
    int32_t spec_k_drafts; /* default -1: the architecture's choice */
    /* from here on: read only when struct_size covers them */
    const char* const* vocabulary;
    int32_t n_vocabulary;
    const char* prompt;
    const char* prefix;
} taleverk_run_params;

#define TALEVERK_STREAM_PARAMS_MIN_SIZE 16
typedef struct taleverk_stream_params {
    uint64_t struct_size;
    const void* extension;
    int32_t commit_policy;             /* 0 auto, 1 on finalize, 2 stable prefix */
    int32_t stable_prefix_agreement_n; /* 0..32, 0 = 3 */
} taleverk_stream_params;

#define TALEVERK_CAPABILITIES_MIN_SIZE 31
typedef struct taleverk_capabilities {
    uint64_t struct_size;
    int32_t native_sample_rate;
    int32_t n_languages; /* 0 = not restricted */
    const char* const* languages;
    int32_t max_timestamp_kind;
    uint8_t supports_language_detect;
    uint8_t supports_translate;
    uint8_t supports_streaming;
    uint8_t supports_spec_decode;
    int64_t max_audio_ms; /* 0 = no stated limit */
    int32_t n_translate_target_languages;
    const char* const* translate_target_languages;
} taleverk_capabilities;

#define TALEVERK_TIMINGS_MIN_SIZE 24
typedef struct taleverk_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} taleverk_timings;

#define TALEVERK_SEGMENT_MIN_SIZE 48
typedef struct taleverk_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    int32_t speaker_id; /* when struct_size >= 52 */
} taleverk_segment;

#define TALEVERK_WORD_MIN_SIZE 48
typedef struct taleverk_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
} taleverk_word;

#define TALEVERK_TOKEN_MIN_SIZE 48
typedef struct taleverk_token {
    uint64_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t seg_index;
    int32_t word_index;
    const char* text;
} taleverk_token;

#define TALEVERK_SPEAKER_SEGMENT_MIN_SIZE 32
typedef struct taleverk_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker_id;
    float confidence; /* NaN when unknown */
} taleverk_speaker_segment;

#define TALEVERK_STREAM_UPDATE_MIN_SIZE 40
typedef struct taleverk_stream_update {
    uint64_t struct_size;
    uint8_t result_changed;
    uint8_t is_final;
    int32_t revision;
    int64_t input_received_ms;
    int64_t audio_committed_ms;
    int64_t buffered_ms;
    uint8_t committed_changed; /* when struct_size >= 41 */
    uint8_t tentative_changed; /* when struct_size >= 42 */
} taleverk_stream_update;

#define TALEVERK_STREAM_TEXT_MIN_SIZE 64
typedef struct taleverk_stream_text {
    uint64_t struct_size;
    const char* full;
    uint64_t full_len;
    const char* committed;
    uint64_t committed_len;
    const char* tentative;
    uint64_t tentative_len;
    uint64_t full_committed_len;
} taleverk_stream_text;

#define TALEVERK_VAD_SESSION_PARAMS_MIN_SIZE 12
typedef struct taleverk_vad_session_params {
    uint64_t struct_size;
    int32_t n_threads;
} taleverk_vad_session_params;

#define TALEVERK_VAD_INFO_MIN_SIZE 16
typedef struct taleverk_vad_info {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t window_samples;
} taleverk_vad_info;

#define TALEVERK_VAD_RESULT_MIN_SIZE 28
typedef struct taleverk_vad_result {
    uint64_t struct_size;
    int32_t n_probs;
    int64_t frame_offset;
    int32_t n_segments;
} taleverk_vad_result;

#define TALEVERK_VAD_SEGMENT_MIN_SIZE 24
typedef struct taleverk_vad_segment {
    uint64_t struct_size;
    int64_t start;
    int64_t end;
} taleverk_vad_segment;

/* head of every architecture extension record; the kind's own fields follow at offset 16 */
#define TALEVERK_EXT_MIN_SIZE 16
typedef struct taleverk_ext {
    uint64_t struct_size;
    uint32_t kind; /* TALEVERK_FOURCC */
} taleverk_ext;

/* Whisper decoding options for taleverk_run, kind "WHRN" */
#define TALEVERK_WHISPER_RUN_EXT_KIND TALEVERK_FOURCC('W', 'H', 'R', 'N')
#define TALEVERK_WHISPER_RUN_EXT_MIN_SIZE 80
#define TALEVERK_WHISPER_PROMPT_FIRST_WINDOW 0u /* the initial prompt heads the history */
#define TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS 1u /* the initial prompt precedes every conditioned window */
typedef struct taleverk_whisper_run_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    const char* initial_prompt;   /* null: none */
    const int32_t* prompt_tokens; /* used instead of initial_prompt when given */
    uint64_t n_prompt_tokens;
    uint32_t prompt_condition; /* TALEVERK_WHISPER_PROMPT_* */
    uint8_t condition_on_prev_tokens;
    uint8_t padding[3];
    int32_t max_prev_context_tokens; /* below 1: max_target_positions / 2 - 1 */
    float temperature;
    float temperature_inc; /* 0 or less: no fallback */
    float compression_ratio_thold;
    float logprob_thold;
    float no_speech_thold;
    uint32_t seed;               /* 0: from /dev/urandom */
    float max_initial_timestamp; /* seconds; negative or not finite: no limit */
} taleverk_whisper_run_ext;

/* one decoded window of a Whisper run */
typedef struct taleverk_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t skipped;
    uint8_t padding[3];
    int32_t fallback_index;
} taleverk_whisper_chunk_trace;

/* ---- meta ------------------------------------------------------------ */

typedef void (*taleverk_log_callback)(int32_t level, const char* message, void* user_data);

TALEVERK_API const char* taleverk_status_string(taleverk_status status);
TALEVERK_API const char* taleverk_version(void);
/* null callback = silence; callable from any thread */
TALEVERK_API void taleverk_log_set(taleverk_log_callback callback, void* user_data);

TALEVERK_API taleverk_model_load_params* taleverk_model_load_params_init(taleverk_model_load_params* p);
TALEVERK_API taleverk_backend_init_params* taleverk_backend_init_params_init(taleverk_backend_init_params* p);
TALEVERK_API taleverk_device_info* taleverk_device_info_init(taleverk_device_info* p);
TALEVERK_API taleverk_session_params* taleverk_session_params_init(taleverk_session_params* p);
TALEVERK_API taleverk_run_params* taleverk_run_params_init(taleverk_run_params* p);
TALEVERK_API taleverk_stream_params* taleverk_stream_params_init(taleverk_stream_params* p);
TALEVERK_API taleverk_capabilities* taleverk_capabilities_init(taleverk_capabilities* p);
TALEVERK_API taleverk_timings* taleverk_timings_init(taleverk_timings* p);
TALEVERK_API taleverk_segment* taleverk_segment_init(taleverk_segment* p);
TALEVERK_API taleverk_word* taleverk_word_init(taleverk_word* p);
TALEVERK_API taleverk_token* taleverk_token_init(taleverk_token* p);
TALEVERK_API taleverk_speaker_segment* taleverk_speaker_segment_init(taleverk_speaker_segment* p);
TALEVERK_API taleverk_stream_update* taleverk_stream_update_init(taleverk_stream_update* p);
TALEVERK_API taleverk_stream_text* taleverk_stream_text_init(taleverk_stream_text* p);
TALEVERK_API taleverk_vad_session_params* taleverk_vad_session_params_init(taleverk_vad_session_params* p);
TALEVERK_API taleverk_vad_info* taleverk_vad_info_init(taleverk_vad_info* p);
TALEVERK_API taleverk_vad_result* taleverk_vad_result_init(taleverk_vad_result* p);
TALEVERK_API taleverk_vad_segment* taleverk_vad_segment_init(taleverk_vad_segment* p);
TALEVERK_API taleverk_whisper_run_ext* taleverk_whisper_run_ext_init(taleverk_whisper_run_ext* p);
TALEVERK_API taleverk_whisper_chunk_trace* taleverk_whisper_chunk_trace_init(taleverk_whisper_chunk_trace* p);

/* null ext = accepted; then struct_size >= 16, the kind, struct_size >= min_size */
TALEVERK_API taleverk_status taleverk_ext_check(const taleverk_ext* ext, uint32_t kind, uint64_t min_size);

/* ---- architecture extension records -------------------------------- */

/* cache-aware stream options of "parakeet", kind "PKST" */
#define TALEVERK_EXT_KIND_PKST TALEVERK_FOURCC('P', 'K', 'S', 'T')
typedef struct taleverk_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t att_context_right; /* -1 = the model's own context; else the training entry with this right context */
    uint32_t reserved1;
} taleverk_parakeet_stream_ext;

/* buffered stream options of "parakeet", kind "PKBS"; -1 = the model's default */
#define TALEVERK_EXT_KIND_PKBS TALEVERK_FOURCC('P', 'K', 'B', 'S')
typedef struct taleverk_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t left_ms;
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t reserved1;
} taleverk_parakeet_buffered_stream_ext;

/* stream options of "moonshine_streaming", kind "MSST" */
#define TALEVERK_EXT_KIND_MSST TALEVERK_FOURCC('M', 'S', 'S', 'T')
typedef struct taleverk_moonshine_streaming_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t min_decode_interval_ms; /* -1 = the model's default; 0 = after every commit; -2 and below invalid */
    uint32_t reserved1;
} taleverk_moonshine_streaming_stream_ext;

/* stream options of "voxtral_realtime", kind "VRST" */
#define TALEVERK_EXT_KIND_VRST TALEVERK_FOURCC('V', 'R', 'S', 'T')
typedef struct taleverk_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t num_delay_tokens;       /* -1 = the file's default */
    int32_t min_decode_interval_ms; /* -1 = the model's default; 0 = at every feed */
} taleverk_voxtral_realtime_stream_ext;

/* extension initialisers: struct_size, kind and the kind's defaults */
TALEVERK_API taleverk_parakeet_stream_ext* taleverk_parakeet_stream_ext_init(taleverk_parakeet_stream_ext* p);
TALEVERK_API taleverk_parakeet_buffered_stream_ext* taleverk_parakeet_buffered_stream_ext_init(
    taleverk_parakeet_buffered_stream_ext* p);
TALEVERK_API taleverk_moonshine_streaming_stream_ext* taleverk_moonshine_streaming_stream_ext_init(
    taleverk_moonshine_streaming_stream_ext* p);
TALEVERK_API taleverk_voxtral_realtime_stream_ext* taleverk_voxtral_realtime_stream_ext_init(
    taleverk_voxtral_realtime_stream_ext* p);

/* ---- backends and devices -------------------------------------------- */

TALEVERK_API taleverk_status taleverk_init_backends_default(void);
/* the allowed mask is fixed once the first backend registers */
TALEVERK_API taleverk_status taleverk_init_backends_ex(const taleverk_backend_init_params* params);
TALEVERK_API uint32_t taleverk_allowed_backends(void);
TALEVERK_API int32_t taleverk_device_count(void);
TALEVERK_API taleverk_device* taleverk_device_get(int32_t index);
TALEVERK_API taleverk_status taleverk_device_get_info(const taleverk_device* device, taleverk_device_info* info);

/* ---- models ---------------------------------------------------------- */

TALEVERK_API taleverk_status taleverk_model_load_file(const char* path, const taleverk_model_load_params* params,
                                                      taleverk_model** out_model);
TALEVERK_API void taleverk_model_free(taleverk_model* model);
TALEVERK_API const char* taleverk_model_arch_string(const taleverk_model* model);
TALEVERK_API const char* taleverk_model_variant_string(const taleverk_model* model);
TALEVERK_API const char* taleverk_model_backend(const taleverk_model* model);
TALEVERK_API taleverk_device* taleverk_model_device(const taleverk_model* model);
TALEVERK_API taleverk_status taleverk_model_get_capabilities(const taleverk_model* model, taleverk_capabilities* caps);
TALEVERK_API int taleverk_model_supports(const taleverk_model* model, int32_t feature_bit);
TALEVERK_API int taleverk_model_accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind);

/* ---- sessions, runs and results -------------------------------------- */

TALEVERK_API taleverk_status taleverk_session_init(taleverk_model* model, const taleverk_session_params* params,
                                                   taleverk_session** out_session);
TALEVERK_API void taleverk_session_free(taleverk_session* session);
TALEVERK_API taleverk_status taleverk_run(taleverk_session* session, const float* samples, int32_t n_samples,
                                          const taleverk_run_params* params);

TALEVERK_API const char* taleverk_full_text(const taleverk_session* session);
TALEVERK_API const char* taleverk_raw_text(const taleverk_session* session);
TALEVERK_API const char* taleverk_detected_language(const taleverk_session* session);
TALEVERK_API int32_t taleverk_returned_timestamp_kind(const taleverk_session* session);
TALEVERK_API int32_t taleverk_n_segments(const taleverk_session* session);
TALEVERK_API int32_t taleverk_n_words(const taleverk_session* session);
TALEVERK_API int32_t taleverk_n_tokens(const taleverk_session* session);
TALEVERK_API int32_t taleverk_n_speaker_segments(const taleverk_session* session);
TALEVERK_API taleverk_status taleverk_get_segment(const taleverk_session* session, int32_t index, taleverk_segment* out);
TALEVERK_API taleverk_status taleverk_get_word(const taleverk_session* session, int32_t index, taleverk_word* out);
TALEVERK_API taleverk_status taleverk_get_token(const taleverk_session* session, int32_t index, taleverk_token* out);
TALEVERK_API taleverk_status taleverk_get_speaker_segment(const taleverk_session* session, int32_t index,
                                                          taleverk_speaker_segment* out);
TALEVERK_API taleverk_status taleverk_get_timings(const taleverk_session* session, taleverk_timings* out);

/* ---- streams ---------------------------------------------------------
 * begin (state idle, finalized or failed) -> feed ... -> finalize; reset from
 * any state. A failed step leaves the stream failed until reset. The text
 * splits into a committed part, which only grows, and a tentative part. */

TALEVERK_API taleverk_status taleverk_stream_begin(taleverk_session* session, const taleverk_run_params* run,
                                                   const taleverk_stream_params* stream);
TALEVERK_API taleverk_status taleverk_stream_feed(taleverk_session* session, const float* samples, int32_t n_samples,
                                                  taleverk_stream_update* update);
TALEVERK_API taleverk_status taleverk_stream_finalize(taleverk_session* session, taleverk_stream_update* update);
TALEVERK_API void taleverk_stream_reset(taleverk_session* session);
/* 0 idle, 1 streaming, 2 finalized, 3 failed */
TALEVERK_API int32_t taleverk_stream_get_state(const taleverk_session* session);
TALEVERK_API taleverk_status taleverk_stream_get_text(const taleverk_session* session, taleverk_stream_text* out);

/* ---- voice activity --------------------------------------------------- */

TALEVERK_API taleverk_status taleverk_vad_get_info(const taleverk_model* model, taleverk_vad_info* info);
TALEVERK_API taleverk_status taleverk_vad_session_init(taleverk_model* model, const taleverk_vad_session_params* params,
                                                       taleverk_vad_session** out_session);
TALEVERK_API void taleverk_vad_session_free(taleverk_vad_session* session);
/* scores every whole window of the samples so far; the rest waits for more */
TALEVERK_API taleverk_status taleverk_vad_stream_feed(taleverk_vad_session* session, const float* samples,
                                                      int32_t n_samples);
TALEVERK_API void taleverk_vad_stream_reset(taleverk_vad_session* session);
TALEVERK_API taleverk_status taleverk_vad_get_result(const taleverk_vad_session* session, taleverk_vad_result* out);
/* one probability per window of the last feed, or null */
TALEVERK_API const float* taleverk_vad_probs(const taleverk_vad_session* session);
TALEVERK_API taleverk_status taleverk_vad_get_segment(const taleverk_vad_session* session, int32_t index,
                                                      taleverk_vad_segment* out);

#ifdef __cplusplus
}
#endif

#endif /* TALEVERK_H */
