#!/usr/bin/env python3
"""Why the program embeds texts side by side rather than in padded batches.

The quantised model quantises each matrix product's input with one scale and
zero point computed over the whole input tensor (DynamicQuantizeLinear). In a
padded batch that tensor holds every text of the batch and the padding, so a
text's vector depends on its neighbours. This script, on the 200 chunks of
the benchmark set with the Python onnxruntime package:

  1. embeds each chunk alone (no padding, 512-token limit, mean pooling);
  2. embeds them in padded batches (sorted by length, attention mask) with
     the model as it comes, and gives the lowest cosine to the vectors alone;
  3. rewrites the graph so that each text of a batch is quantised over its
     own tokens only (the same arithmetic as DynamicQuantizeLinear, per text
     and masked; the zero point's share of the integer product subtracted
     per text), checks that the vectors then equal the ones alone, and
  4. measures chunks per second: one at a time (the package's default
     session), padded batches of the rewritten graph (default session), and
     one-thread sessions run side by side on as many threads as the program
     uses, for the model as it comes and for the rewritten graph in batches;
     and, for scale, padded batches of the model as it comes.

    python padded_batches.py MODEL_DIR

Prints tab-separated rows: name, value, unit, target. Needs onnxruntime,
tokenizers, numpy and onnx.
"""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx
import onnxruntime
from onnx import TensorProto, helper

from make_reference import model_files
from texts import bench_chunk

BATCH_SIZES = (4, 8, 16)


def per_text_quantisation(model):
    """The model with every DynamicQuantizeLinear made per text and masked."""
    graph = model.graph
    nodes = list(graph.node)
    model.opset_import.append(helper.make_opsetid("com.microsoft", 1))

    def constant(name, value, dtype=TensorProto.FLOAT, dims=()):
        values = value if isinstance(value, list) else [value]
        return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_v", dtype, dims, values))

    out = [
        helper.make_node("Cast", ["attention_mask"], ["pt_mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["pt_mask_f"], ["pt_mask"], axes=[2]),
        constant("pt_zero", 0.0), constant("pt_255", 255.0), constant("pt_half", 0.5), constant("pt_one", 1.0),
        constant("pt_flat", [-1], TensorProto.INT64, (1,)),
    ]
    quantisers = [n for n in nodes if n.op_type == "DynamicQuantizeLinear"]
    by_zero_point = {q.output[2]: f"pt{i}_" for i, q in enumerate(quantisers)}
    for n in nodes:
        if n.op_type == "DynamicQuantizeLinear":
            x, (y, scale, _) = n.input[0], n.output
            p = by_zero_point[n.output[2]]
            node = helper.make_node
            out += [
                # The range over the text's own tokens, including 0.
                node("Mul", [x, "pt_mask"], [p + "masked"]),
                node("ReduceMin", [p + "masked"], [p + "min0"], axes=[1, 2], keepdims=1),
                node("ReduceMax", [p + "masked"], [p + "max0"], axes=[1, 2], keepdims=1),
                node("Min", [p + "min0", "pt_zero"], [p + "min"]),
                node("Max", [p + "max0", "pt_zero"], [p + "max"]),
                node("Sub", [p + "max", p + "min"], [p + "range"]),
                node("Div", [p + "range", "pt_255"], [scale]),
                # Zero point: round(clamp(0 - min / scale)), halves away from 0.
                node("Div", [p + "min", scale], [p + "ms"]),
                node("Sub", ["pt_zero", p + "ms"], [p + "z"]),
                node("Clip", [p + "z", "pt_zero", "pt_255"], [p + "zc"]),
                node("Floor", [p + "zc"], [p + "zfloor"]),
                node("Sub", [p + "zc", p + "zfloor"], [p + "zfrac"]),
                node("Less", [p + "zfrac", "pt_half"], [p + "zdown"]),
                node("Add", [p + "zfloor", "pt_one"], [p + "zup"]),
                node("Where", [p + "zdown", p + "zfloor", p + "zup"], [p + "zp"]),
                node("Cast", [p + "zp"], [p + "zp_i"], to=TensorProto.INT32),
                node("Reshape", [scale, "pt_flat"], [p + "scale_1d"]),
                node("Cast", [p + "zp"], [p + "zp_u"], to=TensorProto.UINT8),
                node("Reshape", [p + "zp_u", "pt_flat"], [p + "zp_1d"]),
                node("QuantizeLinear", [x, p + "scale_1d", p + "zp_1d"], [y], domain="com.microsoft", axis=0),
            ]
        elif n.op_type == "MatMulInteger" and n.input[2] in by_zero_point:
            p = by_zero_point[n.input[2]]
            a, w, _, w_zp = n.input
            q = n.output[0] + "_pt"
            node = helper.make_node
            out += [
                # (A - zp) (W - w_zp) = A (W - w_zp) - zp * column sums of (W - w_zp), in integers.
                node("MatMulInteger", [a, w, "", w_zp], [q + "raw"]),
                node("Cast", [w], [q + "w"], to=TensorProto.INT32),
                node("Cast", [w_zp], [q + "w_zp"], to=TensorProto.INT32),
                node("Sub", [q + "w", q + "w_zp"], [q + "centred"]),
                node("ReduceSum", [q + "centred"], [q + "sums"], axes=[0], keepdims=0),
                node("Mul", [p + "zp_i", q + "sums"], [q + "share"]),
                node("Sub", [q + "raw", q + "share"], [n.output[0]]),
            ]
        else:
            out.append(n)
    del graph.node[:]
    graph.node.extend(out)
    return model


class Runner:
    def __init__(self, folder, threads=0, rewritten=False):
        model_path, tokenizer_path = model_files(folder)
        import tokenizers
        self.tokenizer = tokenizers.Tokenizer.from_file(str(tokenizer_path))
        self.tokenizer.no_padding()
        self.tokenizer.enable_truncation(max_length=512)
        options = onnxruntime.SessionOptions()
        if threads:
            options.intra_op_num_threads = threads
        model = onnx.load(str(model_path))
        if rewritten:
            model = per_text_quantisation(model)
        self.session = onnxruntime.InferenceSession(model.SerializeToString(), options,
                                                    providers=["CPUExecutionProvider"])
        self.inputs = [i.name for i in self.session.get_inputs()]

    def ids(self, text):
        return self.tokenizer.encode(text).ids

    def run(self, batch):
        length = max(len(ids) for ids in batch)
        ids = np.zeros((len(batch), length), np.int64)
        mask = np.zeros_like(ids)
        for row, tokens in enumerate(batch):
            ids[row, :len(tokens)] = tokens
            mask[row, :len(tokens)] = 1
        feeds = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
        tokens = self.session.run(None, {k: v for k, v in feeds.items() if k in self.inputs})[0]
        vectors = []
        for row in range(len(batch)):
            weights = mask[row][:, None].astype(np.float64)
            mean = (tokens[row].astype(np.float64) * weights).sum(0) / max(weights.sum(), 1e-9)
            vectors.append(mean / max(np.linalg.norm(mean), 1e-12))
        return vectors


def batches(ids, size):
    order = sorted(range(len(ids)), key=lambda i: len(ids[i]))
    return [order[at:at + size] for at in range(0, len(order), size)]


def embed_batched(runner, ids, size):
    vectors = [None] * len(ids)
    for group in batches(ids, size):
        for i, v in zip(group, runner.run([ids[i] for i in group])):
            vectors[i] = v
    return vectors


def rate(work, count, rounds=3):
    best = 1e9
    for _ in range(rounds):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return count / best


def row(name, value, unit, target="-"):
    print(f"{name}\t{value}\t{unit}\t{target}", flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    texts = [bench_chunk(i) for i in range(200)]
    plain = Runner(folder)
    ids = [plain.ids(t) for t in texts]
    alone = [plain.run([i])[0] for i in ids]

    def lowest(vectors):
        return min(float(np.dot(a, b)) for a, b in zip(alone, vectors))

    rewritten = Runner(folder, rewritten=True)
    for size in BATCH_SIZES:
        row(f"padded batches of {size}, model as it comes: lowest cosine to alone", f"{lowest(embed_batched(plain, ids, size)):.6f}", "cosine", ">= 0.999999")
    row("padded batches of 16, quantised per text: lowest cosine to alone", f"{lowest(embed_batched(rewritten, ids, 16)):.9f}", "cosine", ">= 0.999999")

    threads = min(os.cpu_count() or 2, 8)
    few = ids[:96]
    row("python onnxruntime, one at a time, default session", f"{rate(lambda: [plain.run([i]) for i in few], len(few)):.1f}", "chunks/s")
    row("python onnxruntime, padded batches of 16, model as it comes (vectors differ), default session",
        f"{rate(lambda: embed_batched(plain, few, 16), len(few)):.1f}", "chunks/s")
    for size in BATCH_SIZES:
        row(f"python onnxruntime, padded batches of {size} quantised per text, default session",
            f"{rate(lambda: embed_batched(rewritten, few, size), len(few)):.1f}", "chunks/s")
    single = Runner(folder, threads=1)
    single_rewritten = Runner(folder, threads=1, rewritten=True)
    with ThreadPoolExecutor(threads) as pool:
        row(f"python onnxruntime, one at a time on one thread each, {threads} side by side",
            f"{rate(lambda: list(pool.map(lambda i: single.run([i]), few)), len(few)):.1f}", "chunks/s")
        row(f"python onnxruntime, padded batches of 4 quantised per text, one thread each, {threads} side by side",
            f"{rate(lambda: list(pool.map(lambda g: single_rewritten.run([few[i] for i in g]), batches(few, 4))), len(few)):.1f}",
            "chunks/s")


if __name__ == "__main__":
    main()
