#!/usr/bin/env python3
"""Derives the text engine's word tables from unpacked Debian data packages.

    derive_word_tables.py <unpacked root> <telling rows> <out dir>

<unpacked root> holds wnorwegian, apertium-nno-nob, tesseract-ocr-nor and
scowl unpacked with dpkg -x; lt-proc (lttoolbox), combine_tessdata and
dawg2wordlist (tesseract-ocr) are on PATH. Writes into <out dir>:

  moderat_main.tsv  radical bokmål "-a" forms: "kind<TAB>form"
  known_words.txt   common lower-case words, one a line
  places.tsv        place names: "Name<TAB>a"
  first_names.tsv   given names: "Name<TAB>a"

Each file opens with "#" lines naming its sources and their licences.
"""

import os
import subprocess
import sys
import tempfile

BOKMAAL = "usr/share/dict/bokmaal"
ANALYSER = "usr/share/apertium/apertium-nno-nob/nob-nno.automorf.bin"
TESSDATA = "usr/share/tesseract-ocr/5/tessdata/nor.traineddata"
SCOWL = "usr/share/dict/scowl"
SCOWL_LISTS = ["english-words.10", "english-words.20", "american-words.10", "american-words.20"]

SRC_BOKMAAL = "# Bokmål word list: Debian wnorwegian (/usr/share/dict/bokmaal), GNU GPL version 2."
SRC_ANALYSER = ("# Morphological analyser: Debian apertium-nno-nob (nob-nno.automorf.bin), GNU GPL version 2 "
                "or later, read with lt-proc of Debian lttoolbox.")
SRC_TESS = ("# Words seen in Norwegian text: the word graph of Debian tesseract-ocr-nor (nor.traineddata), "
            "Apache License 2.0.")
SRC_SCOWL = ("# English words: SCOWL sizes 10 and 20 (english and american) of Debian scowl, under SCOWL's "
             "own licence (its copyright file).")


def read_lines(path):
    raw = open(path, "rb").read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = raw.decode("latin-1")
    return [line.rstrip("\r") for line in text.split("\n") if line.strip()]


def lower_word(w):
    return w.isalpha() and w.islower()


def capitalised(w):
    return len(w) >= 2 and w.isalpha() and w[0].isupper() and w[1:].islower()


SUPERSCRIPTS = "⁰¹²³⁴⁵⁶⁷⁸⁹"


class Analyser:
    """Readings of words by lt-proc, compound readings left out."""

    def __init__(self, binary):
        self.binary = binary
        self.cache = {}

    def analyse(self, words):
        todo = sorted({w for w in words if w not in self.cache})
        if todo:
            out = subprocess.run(["lt-proc", "-a", self.binary], input="\n".join(todo) + "\n",
                                 capture_output=True, text=True, check=True).stdout.split("\n")
            for word, line in zip(todo, out):
                self.cache[word] = self.parse(word, line)
        return {w: self.cache[w] for w in words}

    @staticmethod
    def parse(word, line):
        line = line.strip()
        if not (line.startswith("^") and line.endswith("$")):
            return []
        parts = line[1:-1].split("/")
        if parts[0] != word:
            return []
        readings = []
        for r in parts[1:]:
            if r.startswith("*") or "+" in r or "<compound-" in r or "<cmp>" in r:
                continue
            cut = r.find("<")
            if cut <= 0:
                continue
            # A numbered lemma (regne¹, one of two verbs written alike) is the lemma.
            readings.append((r[:cut].rstrip(SUPERSCRIPTS) or r[:cut], r[cut:]))
        return readings


def proper(readings, surface, tag):
    return any(lemma == surface and tags.startswith(tag) and "<gen>" not in tags for lemma, tags in readings)


def feminine_definite(lemma, tags):
    return "<n><f><sg><def>" in tags


def neuter_plural_definite(lemma, tags):
    """A neuter noun's definite plural in -a: itself a radical form."""
    return "<n><nt><pl><def>" in tags


def verb_of(form, participle_adjective):
    """Readings of the weak verb whose past is `form`: its forms, and its
    participle used as an adjective (under the verb, or under the participle).
    An adjective under the form itself is the participle only where the -et
    participle is that adjective too (bekymra, bekymret); else it is an
    adjective of its own (prima, korka, huga, raka)."""
    stem = form[:-1]

    def own(lemma, tags):
        if lemma == stem + "e":
            return tags.startswith("<vblex>") or tags.startswith("<adj><pp>")
        if lemma == form:
            return tags.startswith("<adj><pst>") and participle_adjective
        return lemma == stem + "et" and tags.startswith("<adj><pst>")

    return own


def adjective_twins(forms, analyser):
    """The forms in -a whose -et form the analyser also reads as an adjective
    of its own: the participle used as an adjective, in either spelling."""
    et = {w: w[:-1] + "et" for w in forms}
    readings = analyser.analyse(list(et.values()))
    return {w for w, e in et.items() if any(lemma == e and tags.startswith("<adj><pst>") for lemma, tags in readings[e])}


def moderate_rows(bokmaal, analyser):
    cands = [w for w in bokmaal if lower_word(w) and w.endswith("a") and len(w) >= 3]
    readings = analyser.analyse(cands)
    twins = adjective_twins(cands, analyser)
    kinds = {}
    lemmas = []
    for w in cands:
        rs = readings[w]
        noun = any(feminine_definite(l, tags) for l, tags in rs)
        lemma = w[:-1] + "e"
        verb = any(l == lemma and "<vblex><pret>" in tags for l, tags in rs)
        if noun == verb:
            continue  # neither, or both: left to the curated table
        # A correct word is never made wrong: a form that is also a word of
        # another kind (another noun, an adjective, an adverb, a preposition,
        # an interjection...) is left as it stands. A neuter definite plural
        # in -a is another radical form, no word the moderate text keeps.
        own = feminine_definite if noun else verb_of(w, w in twins)
        if not all(own(l, tags) or neuter_plural_definite(l, tags) for l, tags in rs):
            continue
        kinds[w] = "N" if noun else "V?"
        if verb:
            lemmas.append(lemma)
    lemma_readings = analyser.analyse(lemmas)
    names = analyser.analyse([w[0].upper() + w[1:] for w in kinds])
    rows = []
    for w, kind in kinds.items():
        if kind == "V?":
            kind = "V" if any(tags.startswith("<n>") for _, tags in lemma_readings[w[:-1] + "e"]) else "Vi"
        if proper(names[w[0].upper() + w[1:]], w[0].upper() + w[1:], "<np><ant>"):
            kind = kind.lower()
        rows.append((kind, w))
    return rows


def tesseract_words(root, work):
    prefix = os.path.join(work, "nor.")
    subprocess.run(["combine_tessdata", "-u", os.path.join(root, TESSDATA), prefix], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = os.path.join(work, "nor-words.txt")
    subprocess.run(["dawg2wordlist", prefix + "lstm-unicharset", prefix + "lstm-word-dawg", out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_lines(out)


def known_words(root, bokmaal, tess, analyser):
    tess_set = set(tess)
    norwegian = [w for w in bokmaal if lower_word(w) and w in tess_set]
    readings = analyser.analyse(norwegian)
    words = {w for w in norwegian if readings[w]}
    caps = [w for w in tess if capitalised(w)]
    cap_readings = analyser.analyse(caps)
    words |= {w.lower() for w in caps if proper(cap_readings[w], w, "<np><ant>")}
    for name in SCOWL_LISTS:
        words |= {w for w in read_lines(os.path.join(root, SCOWL, name)) if lower_word(w) and w.isascii()}
    return sorted(words)


def name_rows(bokmaal, analyser):
    lower = {w for w in bokmaal if lower_word(w)}
    caps = [w for w in bokmaal if capitalised(w)]
    lexical = analyser.analyse(sorted({w.lower() for w in caps if w.lower() in lower}))
    readings = analyser.analyse(caps)
    places, given = [], []
    for w in caps:
        # A name that is also an ordinary word (Hagen, Stranda, Time, Ski)
        # is that word in running text, also after "i" or "på": the
        # hand-made tables hold the few such places worth a context rule.
        if w.lower() in lower and any(not tags.startswith("<np>") for _, tags in lexical[w.lower()]):
            continue
        if proper(readings[w], w, "<np><top>"):
            places.append((w, "a"))
        elif proper(readings[w], w, "<np><ant>"):
            given.append((w, "a"))
    return sorted(places), sorted(given)


def write(path, header, lines):
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(header) + "\n")
        for line in lines:
            f.write(line + "\n")
    os.replace(path + ".tmp", path)


def main():
    root, telling, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    analyser = Analyser(os.path.join(root, ANALYSER))
    bokmaal = read_lines(os.path.join(root, BOKMAAL))

    rows = moderate_rows(bokmaal, analyser)
    at = {form: i for i, (_, form) in enumerate(rows)}
    for line in read_lines(telling):
        if line.startswith("#"):
            continue
        kind, form = line.split("\t")[:2]
        if form in at:
            rows[at[form]] = (kind, form)
        else:
            at[form] = len(rows)
            rows.append((kind, form))
    rows = [(k, w) for k, w in rows if k != "-"]
    write(os.path.join(out, "moderat_main.tsv"),
          ["# Radical bokmål forms in -a and their kind, one a row: kind<TAB>form.",
           "# N feminine noun (definite -a: moderate form = form less a + en);",
           "# V weak verb (past -a: form less a + et); Vi the same, and the infinitive (form less a + e)",
           "# is safe after å or a modal; lower-case kinds: the form is also a given name.",
           "# Derived at set-up by tools/derive_word_tables.py; the rows of tools/moderat_telling_rows.tsv",
           "# replace the derived row of their form or are appended, and a \"-\" row there takes its form out.",
           SRC_BOKMAAL, SRC_ANALYSER],
          [f"{k}\t{w}" for k, w in rows])

    with tempfile.TemporaryDirectory() as work:
        tess = tesseract_words(root, work)
    write(os.path.join(out, "known_words.txt"),
          ["# Common words, lower case, one a line: bokmål words seen in text that the analyser knows,",
           "# given names seen in text, and common English words.",
           "# Derived at set-up by tools/derive_word_tables.py.",
           SRC_BOKMAAL, SRC_ANALYSER, SRC_TESS, SRC_SCOWL],
          known_words(root, bokmaal, tess, analyser))

    places, given = name_rows(bokmaal, analyser)
    write(os.path.join(out, "places.tsv"),
          ["# Place names the analyser knows that are no ordinary word, alphabetical, always written as names:",
           "# Name<TAB>a.",
           "# Derived at set-up by tools/derive_word_tables.py.",
           SRC_BOKMAAL, SRC_ANALYSER],
          [f"{w}\t{r}" for w, r in places])
    write(os.path.join(out, "first_names.tsv"),
          ["# Given names the analyser knows that are no ordinary word, alphabetical, always written as names.",
           "# Derived at set-up by tools/derive_word_tables.py.",
           SRC_BOKMAAL, SRC_ANALYSER],
          [f"{w}\t{r}" for w, r in given])


if __name__ == "__main__":
    main()
