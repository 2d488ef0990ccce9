#!/usr/bin/env python3
"""Reference token ids and embeddings for the embedding tests.

An independent pipeline over the same model files: the `tokenizers` package
(Rust WordPiece) with truncation to 512 and no padding, the `onnxruntime`
package, mean pooling weighted by the attention mask and L2 normalisation.

    python3 -m venv /tmp/ref && /tmp/ref/bin/pip install onnxruntime tokenizers numpy
    /tmp/ref/bin/python tools/embedding_reference/make_reference.py \
        .cache/embedding-model > tests/fixtures/embedding/reference.json

With --bench N it instead embeds N chunks of 1,200 characters one at a time
and prints chunks per second (the benchmark's reference figure); with
--bench-file FILE it does the same for the texts of a JSON list.
"""
import json
import pathlib
import sys
import time

import numpy as np
import onnxruntime
import tokenizers

from texts import TEXTS, bench_chunk


def model_files(folder):
    folder = pathlib.Path(folder)
    model = folder / "onnx" / "model_quantized.onnx"
    if not model.exists():
        (model,) = folder.glob("*.onnx")
    tokenizer = folder / "tokenizer.json"
    if not tokenizer.exists():
        (tokenizer,) = folder.glob("*tokenizer.json")
    return model, tokenizer


class Pipeline:
    def __init__(self, folder):
        model, tokenizer = model_files(folder)
        self.tokenizer = tokenizers.Tokenizer.from_file(str(tokenizer))
        self.tokenizer.no_padding()
        self.tokenizer.enable_truncation(max_length=512)
        self.session = onnxruntime.InferenceSession(str(model), providers=["CPUExecutionProvider"])
        self.inputs = [i.name for i in self.session.get_inputs()]

    def ids(self, text):
        return self.tokenizer.encode(text).ids

    def embed(self, text):
        enc = self.tokenizer.encode(text)
        feeds = {
            "input_ids": np.array([enc.ids], dtype=np.int64),
            "attention_mask": np.array([enc.attention_mask], dtype=np.int64),
            "token_type_ids": np.array([enc.type_ids], dtype=np.int64),
        }
        tokens = self.session.run(None, {k: v for k, v in feeds.items() if k in self.inputs})[0][0]
        mask = np.array(enc.attention_mask, dtype=np.float64)[:, None]
        mean = (tokens.astype(np.float64) * mask).sum(0) / max(mask.sum(), 1e-9)
        return mean / max(np.linalg.norm(mean), 1e-12)


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[1] in ("--bench", "--bench-file"):
        pipeline = Pipeline(args[0])
        if args[1] == "--bench":
            chunks = [bench_chunk(i) for i in range(int(args[2]))]
        else:
            with open(args[2], encoding="utf-8") as f:
                chunks = json.load(f)
        count = len(chunks)
        pipeline.embed(chunks[0])
        start = time.perf_counter()
        for chunk in chunks:
            pipeline.embed(chunk)
        print(f"{count / (time.perf_counter() - start):.2f}")
        return
    if len(args) != 1:
        sys.exit(__doc__)
    pipeline = Pipeline(args[0])
    cases = [{"text": t, "ids": pipeline.ids(t), "vector": [round(float(x), 7) for x in pipeline.embed(t)]}
             for t in TEXTS]
    made_with = {"onnxruntime": onnxruntime.__version__, "tokenizers": tokenizers.__version__}
    lines = [json.dumps(c, ensure_ascii=False) for c in cases]
    print('{"made_with": ' + json.dumps(made_with) + ',\n "cases": [\n  ' + ",\n  ".join(lines) + "\n]}")


if __name__ == "__main__":
    main()
