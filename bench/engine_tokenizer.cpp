// Tokenizer encoding and decoding on Norwegian prose, with a byte-level BPE
// vocabulary learnt from the same text.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace {

const std::string kProse =
    "Møtet startet klokken ni, og referatet ble skrevet av Kari. Vi gikk gjennom budsjettet for 2027 "
    "og ble enige om å utsette beslutningen til neste uke. Ola spurte om leveransen til kunden i Tromsø "
    "kunne flyttes; svaret var nei. Blåbærsyltetøy, rømmegrøt og kaffe ble servert. ";

std::string corpus(int repeats) {
    std::string s;
    for (int i = 0; i < repeats; ++i) s += kProse;
    return s;
}

// A byte-level vocabulary with merges learnt greedily from kProse.
tvk::Tokenizer learnt_byte_level(int n_merges) {
    std::vector<std::vector<std::string>> words;
    for (const std::string& w : tvk::pretokenize_qwen2(kProse)) {
        std::vector<std::string> syms;
        // Steps by whole UTF-8 characters, so a symbol never starts or ends inside a multi-byte
        // one.
        for (size_t i = 0; i < w.size();) {
            const size_t len = static_cast<size_t>(tvk::unicode::utf8_len(static_cast<uint8_t>(w[i])));
            syms.push_back(w.substr(i, len));
            i += len;
        }
        words.push_back(std::move(syms));
    }
    std::vector<std::string> pieces;
    // One piece for each byte value comes first, at indices 0 to 255; the piece of merge j then
    // lands at 256 + j.
    for (int b = 0; b < 256; ++b) pieces.push_back(tvk::unicode::byte_to_utf8(static_cast<uint8_t>(b)));
    std::vector<std::string> merges;
    for (int m = 0; m < n_merges; ++m) {
        // Pairs are counted afresh each round, since the last merge changed the neighbours. A word
        // that occurs twice in the prose counts twice.
        std::map<std::pair<std::string, std::string>, int> counts;
        for (const auto& w : words)
            for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
        auto best = counts.end();
        // The strict comparison keeps the first of equal counts in the map's sorted order, so the
        // same prose gives the same merges each time.
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (best == counts.end() || it->second > best->second) best = it;
        // No pair is left once every word is a single symbol. Each merge removes at least one
        // symbol, so a large n_merges can end here with fewer merges than asked for.
        if (best == counts.end()) break;
        const auto [a, b] = best->first;
        // The separator keeps pairs with the same joined text apart: "ab" + "c" and "a" + "bc"
        // would otherwise share a key.
        merges.push_back(a + '\x1F' + b);
        pieces.push_back(a + b);
        // Joins from left to right without overlap: a b a b becomes ab a b, then ab ab, and x x x
        // becomes xx x. The size is read again at each step because erase shortens the word.
        for (auto& w : words)
            for (size_t i = 0; i + 1 < w.size(); ++i)
                if (w[i] == a && w[i + 1] == b) {
                    w[i] += b;
                    w.erase(w.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                }
    }
    tvk::Tokenizer t;
    t.set_pieces(pieces, -1, -1, -1, -1);
    t.kind = tvk::TokenizerKind::ByteLevel;
    t.model = "gpt2";
    t.pre = "qwen2";
    // The rank is the order of learning, 0 for the first and most frequent pair.
    for (size_t j = 0; j < merges.size(); ++j) t.merge_ranks.emplace(merges[j], static_cast<int32_t>(j));
    return t;
}

void BM_EncodeByteLevel(benchmark::State& state) {
    const tvk::Tokenizer t = learnt_byte_level(static_cast<int>(state.range(0)));
    const std::string text = corpus(20);
    std::vector<int32_t> ids;
    for (auto _ : state) {
        tvk::encode(t, text, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeByteLevel)->Arg(50)->Arg(200)->Arg(800);

void BM_DecodeByteLevel(benchmark::State& state) {
    const tvk::Tokenizer t = learnt_byte_level(400);
    const std::string text = corpus(20);
    std::vector<int32_t> ids;
    // Encoded once outside the timed loop; the rate below is in bytes of text, not in ids.
    tvk::encode(t, text, ids);
    for (auto _ : state) benchmark::DoNotOptimize(t.decode(ids));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeByteLevel);

void BM_PretokenizeQwen2(benchmark::State& state) {
    const std::string text = corpus(20);
    for (auto _ : state) benchmark::DoNotOptimize(tvk::pretokenize_qwen2(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PretokenizeQwen2);

// Borrows the byte-level vocabulary's pieces, turned back into plain text, for a SentencePiece
// one. "<unk>" takes index 0, so byte-level id 0 becomes 1 and every later id moves up by one.
void BM_EncodeSentencePiece(benchmark::State& state) {
    const tvk::Tokenizer bl = learnt_byte_level(400);
    std::vector<std::string> pieces{"<unk>"};
    for (int32_t id = 0; id < bl.n_pieces(); ++id) {
        std::string p = bl.decode(&id, 1);
        // Writes each space as U+2581, SentencePiece's word mark. The replacement holds no space,
        // so the search runs out.
        for (size_t k; (k = p.find(' ')) != std::string::npos;) p.replace(k, 1, "\xE2\x96\x81");
        pieces.push_back(p);
    }
    tvk::Tokenizer t;
    t.set_pieces(pieces, 0, -1, -1, -1);
    t.kind = tvk::TokenizerKind::SentencePiece;
    t.model = "bpe";
    const std::string text = kProse;
    std::vector<int32_t> ids;
    for (auto _ : state) {
        tvk::encode_sentencepiece(t, text, ids, 0, -1, tvk::kSpCollapseSpaces);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeSentencePiece);

}  // namespace

BENCHMARK_MAIN();
