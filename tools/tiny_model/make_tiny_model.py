"""Writes a tiny llama-architecture GGUF with random weights, for tests.

Two layers, width 64; the tokenizer is copied from a vocabulary
GGUF (llama.cpp's ggml-vocab-llama-spm.gguf). The weights come from a fixed
seed, so the file is the same every time. The model's answers mean nothing;
it only has to be a real model a real llama-server loads and runs quickly.

The embedding rows of control and byte tokens are zero: with the output tied
to the embeddings, those tokens never stand out, so replies stay printable and
run to their token limit instead of stopping early.

    python make_tiny_model.py VOCAB.gguf OUT.gguf
"""

import sys

import numpy as np
from gguf import GGMLQuantizationType, GGUFReader, GGUFWriter, LlamaFileType, TokenType

N_EMBD = 64
N_LAYER = 2
N_HEAD = 4
N_FF = 128
# llama-server caps each slot's context at the model's training context, and the
# application's system prompt alone is about 300 tokens: a 256-token model could
# not answer at all. The context costs nothing in the file's size.
N_CTX = 8192
SEED = 20261216


def field(reader, name):
    f = reader.fields[name]
    if len(f.data) == 1 and f.types and f.types[0].name != "ARRAY":
        value = f.parts[f.data[0]]
        if f.types[0].name == "STRING":
            return bytes(value).decode("utf-8")
        return value.tolist()[0]
    return [f.parts[i] for i in f.data]


def main(vocab_path, out_path):
    reader = GGUFReader(vocab_path)
    tokens = [bytes(p).decode("utf-8", errors="replace") for p in field(reader, "tokenizer.ggml.tokens")]
    scores = [float(p[0]) for p in field(reader, "tokenizer.ggml.scores")]
    types = [int(p[0]) for p in field(reader, "tokenizer.ggml.token_type")]
    n_vocab = len(tokens)

    rng = np.random.RandomState(SEED)

    def weights(*shape, scale=0.02):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    writer = GGUFWriter(out_path, "llama")
    writer.add_name("zentaro-tiny-test")
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(LlamaFileType.MOSTLY_F16)

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    for key, add in (
        ("tokenizer.ggml.bos_token_id", writer.add_bos_token_id),
        ("tokenizer.ggml.eos_token_id", writer.add_eos_token_id),
        ("tokenizer.ggml.unknown_token_id", writer.add_unk_token_id),
    ):
        if key in reader.fields:
            add(int(field(reader, key)))

    embeddings = weights(n_vocab, N_EMBD, scale=1.0)
    quiet = [i for i, t in enumerate(types) if t in (TokenType.CONTROL, TokenType.BYTE, TokenType.UNKNOWN)]
    embeddings[quiet, :] = 0.0
    writer.add_tensor("token_embd.weight", embeddings.astype(np.float16), raw_dtype=GGMLQuantizationType.F16)
    writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    for layer in range(N_LAYER):
        block = f"blk.{layer}"
        writer.add_tensor(f"{block}.attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{block}.{name}.weight", weights(N_EMBD, N_EMBD))
        writer.add_tensor(f"{block}.ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(f"{block}.ffn_gate.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(f"{block}.ffn_up.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(f"{block}.ffn_down.weight", weights(N_EMBD, N_FF))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
