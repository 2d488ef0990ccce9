"""The texts of the embedding reference fixture, and the benchmark's chunks."""

_LONG = " ".join(
    f"Paragraph {i}: the quarterly report covers revenue, hiring, and the migration of legacy services."
    for i in range(60))

TEXTS = [
    "",
    "Hello, world!",
    "The quick brown fox jumps over the lazy dog.",
    "Café crème brûlée à la française, naïve façade, Ångström, Øresund.",
    "Straße, İstanbul, ΑΘΗΝΑ, Москва and ǅemal",
    "我喜欢机器学习和自然语言处理。",
    "日本語のテキスト：東京タワーは333メートルです。",
    "한국어 문장도 잘 처리되어야 합니다.",
    "Emoji test 😀🚀👍🏽 and a flag 🇩🇪!",
    "Tabs\tand\nnewlines\r\nand  multiple   spaces",
    "Zero\u200bwidth\u200djoiner, soft\u00adhyphen and no\u00a0break space",
    "Control\u0001chars\u0007removed\u007f here",
    "e\u0301 combining acute vs precomposed é",
    "user@example.com visited https://example.org/path?q=1&x=2#frag",
    "int main() { return a->b[0] + c++ * 3 / 4 % 5; } // code",
    "antidisestablishmentarianism pneumonoultramicroscopicsilicovolcanoconiosis",
    "x" * 120 + " short",
    "Prices: $1,234.56, 50% off, 3/4 cup, 2024-01-15 at 10:30am.",
    "مرحبا بالعالم and עברית mixed with English",
    _LONG,
]


def bench_chunk(i):
    """A chunk of exactly 1,200 characters of ordinary English prose."""
    words = ("the system stores every uploaded document as chunks of text with an embedding "
             "so that questions can be answered from the most relevant passages quickly").split()
    out = []
    n = i
    while len(" ".join(out)) < 1200:
        out.append(words[n % len(words)])
        n = (n * 7 + 3) % 1000003
    return " ".join(out)[:1200]
