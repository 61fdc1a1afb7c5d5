#!/usr/bin/python3
"""Writes a tiny random-weight llama-architecture GGUF model for tests and
benchmarks: a sentencepiece-style vocabulary with byte fallback (about 390
tokens), 2 layers, width 64, 4 heads, a context of 256 tokens. Its words are
noise, but llama.cpp loads it in milliseconds and generates from it, so the
whole engine path runs for real.

    make_tiny_gguf.py OUT.gguf [--seed N] [--pad-mib N]

--pad-mib appends that many MiB of zero bytes after the model's data (the
loader never reads past its tensors), for tests of size windows.
"""
import argparse

import numpy as np
import gguf

N_VOCAB_WORDS = 131
N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX = 256

WORDS = (
    "the a an and or of to in on for with is are was be this that it as at by from we you they he she "
    "meeting notes summary action item items decision decisions next steps owner deadline team project "
    "update status risk risks issue issues plan review agreed discuss discussed budget timeline release "
    "customer product design test tests bug fix data report week today tomorrow yes no will should can "
    "need needs follow up call email send share doc draft final approve approved blocked done open close "
    "start end time date q1 q2 q3 q4 goal goals metric metrics user users feature features launch sprint "
    "ticket tickets sync standup demo notes: - * # ## ### 1. 2. 3."
).split()


def vocabulary():
    tokens, scores, types = [], [], []
    for text, kind in (("<unk>", gguf.TokenType.UNKNOWN), ("<s>", gguf.TokenType.CONTROL),
                       ("</s>", gguf.TokenType.CONTROL)):
        tokens.append(text.encode())
        scores.append(0.0)
        types.append(kind)
    for b in range(256):
        tokens.append(f"<0x{b:02X}>".encode())
        scores.append(0.0)
        types.append(gguf.TokenType.BYTE)
    seen = set()
    for i, w in enumerate(WORDS):
        piece = "\u2581" + w
        if piece in seen:
            continue
        seen.add(piece)
        tokens.append(piece.encode())
        scores.append(-1.0 - i * 0.01)
        types.append(gguf.TokenType.NORMAL)
        if len(seen) >= N_VOCAB_WORDS:
            break
    return tokens, scores, types


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--pad-mib", type=int, default=0)
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    tokens, scores, types = vocabulary()
    n_vocab = len(tokens)

    w = gguf.GGUFWriter(args.out, "llama")
    w.add_name("corvane-tiny-test")
    w.add_vocab_size(n_vocab)
    w.add_context_length(N_CTX)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(N_LAYER)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_unk_token_id(0)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_add_bos_token(True)

    def rand(*shape):
        return (rng.standard_normal(shape) * 0.2).astype(np.float32)

    w.add_tensor("token_embd.weight", rand(n_vocab, N_EMBD))
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    w.add_tensor("output.weight", rand(n_vocab, N_EMBD))
    for i in range(N_LAYER):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "attn_q.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_k.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_v.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_output.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", rand(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_down.weight", rand(N_EMBD, N_FF))
        w.add_tensor(p + "ffn_up.weight", rand(N_FF, N_EMBD))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()

    if args.pad_mib:
        with open(args.out, "ab") as f:
            f.truncate(f.seek(0, 2) + args.pad_mib * 1024 * 1024)


if __name__ == "__main__":
    main()
