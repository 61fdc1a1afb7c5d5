#!/usr/bin/python3
"""Writes diarization models of the real models' size for the service
benchmark: the architectures, parameter counts, inputs, outputs and shapes
of the shipped models, with random weights, under the installed file names
and with a manifest.json.

Usage: make_real_models.py OUTPUT_DIR

- segmentation-3.0-fp16.onnx (about 1.47 M parameters): "waveform"
  [1, 1, 160000] -> a learned filterbank front end (80 filters of 251 taps,
  stride 10, then two 5-tap convolutions of 60 channels, each stage
  max-pooled by 3 and instance-normalised), four bidirectional LSTM layers of
  128 units, three linear layers -> log-softmax "segmentation" [1, 589, 7].
- wespeaker-backbone.onnx (about 6.6 M parameters): "fbank" [1, T, 80] ->
  a ResNet34 of basic blocks [3, 4, 6, 3] over 32, 64, 128, 256 channels
  (batch norm folded into the convolutions) -> [1, 256, 10, T/8].
- wespeaker-fc.npz: "weight.npy" (256 x 5120), "bias.npy" (256).
- wespeaker-resnet34-LM.onnx: the backbone with mean pooling and a linear
  layer to "embedding" [1, 256] (the per-signal model; not run in the
  service's shared-backbone mode).
- plda.npz, xvec_transform.npz: 256 -> 128 dimensions.
"""
import hashlib
import json
import os
import sys

import numpy as np

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "diarize"))
import onnx_writer as ow  # noqa: E402

rng = np.random.default_rng(20250101)
params = {"n": 0}


def attr_str(name, value):
    return ow.f_bytes(1, name) + ow.f_bytes(4, value) + ow.f_int(20, 3)


def weight(name, shape, fan_in, gain=1.0):
    params["n"] += int(np.prod(shape))
    return ow.tensor(name, (rng.standard_normal(shape) * gain / np.sqrt(fan_in)).astype(np.float32))


def zeros(name, shape):
    params["n"] += int(np.prod(shape))
    return ow.tensor(name, np.zeros(shape, dtype=np.float32))


def ints(name, values):
    return ow.tensor(name, np.array(values, dtype=np.int64))


def segmentation_model():
    nodes, inits = [], []
    x = "waveform"
    stages = [(1, 80, 251, 10), (80, 60, 5, 1), (60, 60, 5, 1)]
    for i, (cin, cout, k, stride) in enumerate(stages):
        inits += [weight(f"c{i}_w", (cout, cin, k), cin * k), zeros(f"c{i}_b", (cout,)),
                  ow.tensor(f"n{i}_s", np.ones(cout, np.float32)), ow.tensor(f"n{i}_b", np.zeros(cout, np.float32))]
        params["n"] += 2 * cout
        nodes.append(ow.node("Conv", [x, f"c{i}_w", f"c{i}_b"], [f"c{i}"], [ow.attr_ints("strides", [stride])]))
        src = f"c{i}"
        if i == 0:
            nodes.append(ow.node("Abs", [src], ["c0_abs"]))
            src = "c0_abs"
        nodes.append(ow.node("MaxPool", [src], [f"p{i}"], [ow.attr_ints("kernel_shape", [3]), ow.attr_ints("strides", [3])]))
        nodes.append(ow.node("InstanceNormalization", [f"p{i}", f"n{i}_s", f"n{i}_b"], [f"n{i}"]))
        nodes.append(ow.node("LeakyRelu", [f"n{i}"], [f"a{i}"]))
        x = f"a{i}"
    # [1, 60, 589] -> [589, 1, 60]
    nodes.append(ow.node("Transpose", [x], ["seq"], [ow.attr_ints("perm", [2, 0, 1])]))
    x, width = "seq", 60
    hidden = 128
    for layer in range(4):
        inits += [weight(f"l{layer}_W", (2, 4 * hidden, width), width, 0.5),
                  weight(f"l{layer}_R", (2, 4 * hidden, hidden), hidden, 0.5), zeros(f"l{layer}_B", (2, 8 * hidden))]
        nodes.append(ow.node("LSTM", [x, f"l{layer}_W", f"l{layer}_R", f"l{layer}_B"], [f"l{layer}_Y"],
                             [ow.attr_int("hidden_size", hidden), attr_str("direction", "bidirectional")]))
        # Y [589, 2, 1, 128] -> [589, 1, 2, 128] -> [589, 1, 256]
        nodes.append(ow.node("Transpose", [f"l{layer}_Y"], [f"l{layer}_T"], [ow.attr_ints("perm", [0, 2, 1, 3])]))
        nodes.append(ow.node("Reshape", [f"l{layer}_T", "seq_shape"], [f"l{layer}_out"]))
        x, width = f"l{layer}_out", 2 * hidden
    inits.append(ints("seq_shape", [589, 1, 256]))
    nodes.append(ow.node("Reshape", [x, "flat_shape"], ["flat"]))
    inits.append(ints("flat_shape", [589, 256]))
    x = "flat"
    for i, (cin, cout) in enumerate([(256, 128), (128, 128), (128, 7)]):
        inits += [weight(f"f{i}_w", (cin, cout), cin), zeros(f"f{i}_b", (cout,))]
        nodes.append(ow.node("MatMul", [x, f"f{i}_w"], [f"f{i}_m"]))
        nodes.append(ow.node("Add", [f"f{i}_m", f"f{i}_b"], [f"f{i}"]))
        x = f"f{i}"
        if i < 2:
            nodes.append(ow.node("LeakyRelu", [x], [f"f{i}_a"]))
            x = f"f{i}_a"
    nodes.append(ow.node("LogSoftmax", [x], ["logp"], [ow.attr_int("axis", 1)]))
    nodes.append(ow.node("Reshape", ["logp", "out_shape"], ["segmentation"]))
    inits.append(ints("out_shape", [1, 589, 7]))
    return ow.model(nodes, inits, [ow.value_info("waveform", [1, 1, 160000])],
                    [ow.value_info("segmentation", [1, 589, 7])])


def conv2d(nodes, inits, x, name, cin, cout, k, stride, relu=True):
    inits += [weight(name + "_w", (cout, cin, k, k), cin * k * k, 0.7), zeros(name + "_b", (cout,))]
    pad = k // 2
    nodes.append(ow.node("Conv", [x, name + "_w", name + "_b"], [name],
                         [ow.attr_ints("strides", [stride, stride]), ow.attr_ints("pads", [pad, pad, pad, pad])]))
    if relu:
        nodes.append(ow.node("Relu", [name], [name + "_r"]))
        return name + "_r"
    return name


def resnet34(nodes, inits):
    nodes.append(ow.node("Transpose", ["fbank"], ["bins_first"], [ow.attr_ints("perm", [0, 2, 1])]))
    nodes.append(ow.node("Unsqueeze", ["bins_first", "axis1"], ["img"]))
    inits.append(ints("axis1", [1]))
    x = conv2d(nodes, inits, "img", "stem", 1, 32, 3, 1)
    cin = 32
    for stage, (blocks, cout, stride) in enumerate([(3, 32, 1), (4, 64, 2), (6, 128, 2), (3, 256, 2)]):
        for b in range(blocks):
            name = f"s{stage}b{b}"
            s = stride if b == 0 else 1
            y = conv2d(nodes, inits, x, name + "_c1", cin, cout, 3, s)
            y = conv2d(nodes, inits, y, name + "_c2", cout, cout, 3, 1, relu=False)
            shortcut = x
            if s != 1 or cin != cout:
                shortcut = conv2d(nodes, inits, x, name + "_down", cin, cout, 1, s, relu=False)
            nodes.append(ow.node("Add", [y, shortcut], [name + "_sum"]))
            nodes.append(ow.node("Relu", [name + "_sum"], [name + "_out"]))
            x, cin = name + "_out", cout
    return x  # [1, 256, 10, T/8]


def backbone_model():
    nodes, inits = [], []
    x = resnet34(nodes, inits)
    nodes.append(ow.node("Identity", [x], ["features"]))
    return ow.model(nodes, inits, [ow.value_info("fbank", [1, "T", 80])],
                    [ow.value_info("features", [1, 256, 10, "Tp"])])


def embedding_model():
    nodes, inits = [], []
    x = resnet34(nodes, inits)
    nodes.append(ow.node("ReduceMean", [x], ["pooled"], [ow.attr_ints("axes", [2, 3]), ow.attr_int("keepdims", 0)]))
    inits += [weight("emb_w", (256, 256), 256), zeros("emb_b", (256,))]
    nodes.append(ow.node("MatMul", ["pooled", "emb_w"], ["emb_m"]))
    nodes.append(ow.node("Add", ["emb_m", "emb_b"], ["embedding"]))
    return ow.model(nodes, inits, [ow.value_info("fbank", [1, "T", 80])], [ow.value_info("embedding", [1, 256])])


def write_manifest(out, names):
    files = []
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        files.append({"name": name, "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"version": 1, "files": files}, f, indent=2)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    params["n"] = 0
    with open(os.path.join(out, "segmentation-3.0-fp16.onnx"), "wb") as f:
        f.write(segmentation_model())
    print(f"segmentation parameters: {params['n']}")
    params["n"] = 0
    with open(os.path.join(out, "wespeaker-backbone.onnx"), "wb") as f:
        f.write(backbone_model())
    print(f"backbone parameters: {params['n']}")
    with open(os.path.join(out, "wespeaker-resnet34-LM.onnx"), "wb") as f:
        f.write(embedding_model())
    weight_fc = (rng.standard_normal((256, 5120)) / np.sqrt(5120)).astype(np.float32)
    np.savez(os.path.join(out, "wespeaker-fc.npz"), **{"weight.npy": weight_fc, "bias.npy": np.zeros(256, np.float32)})
    q, _ = np.linalg.qr(rng.standard_normal((256, 128)))
    np.savez(os.path.join(out, "xvec_transform.npz"), mean1=(0.01 * rng.standard_normal(256)).astype(np.float32),
             mean2=np.zeros(128, dtype=np.float32), lda=q.astype(np.float32))
    t, _ = np.linalg.qr(rng.standard_normal((128, 128)))
    np.savez(os.path.join(out, "plda.npz"), mu=np.zeros(128, dtype=np.float32), tr=t.astype(np.float32),
             psi=np.linspace(8.0, 0.5, 128).astype(np.float32))
    write_manifest(out, ["segmentation-3.0-fp16.onnx", "wespeaker-resnet34-LM.onnx", "plda.npz", "xvec_transform.npz",
                         "wespeaker-backbone.onnx", "wespeaker-fc.npz"])


if __name__ == "__main__":
    main()
