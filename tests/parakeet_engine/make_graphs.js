// Writes tiny parakeet model graphs with the real models' tensor names and
// shapes, for the tests and the benchmark:
//   node make_graphs.js SPEC_JSON
// SPEC_JSON: {"out": folder, "files": [{"name": file, "kind": "preprocessor" |
// "encoder" | "decoder_joint", ...options}]}
//  preprocessor: mels M; "features" = waveforms reshaped to [B, M, N/M],
//    "features_lens" = waveforms_lens / M; "swap": outputs listed in reverse
//    order; "featuresName": another name for the features output.
//  encoder: mels M, dim D (D == M: outputs = audio_signal; else a fixed
//    random D x M projection), "stride" S (every S-th frame kept),
//    "extraLength" added to the encoded lengths.
//  decoder_joint: dim D, logits L (L == D: the logits are the encoder frame
//    itself; else a fixed random D x L projection), state size S.
//    output_states_1 = input_states_1 + 1, output_states_2 = input_states_2.
const fs = require('fs');
const path = require('path');
const {onnx} = require('onnx-proto');

const F = onnx.TensorProto.DataType.FLOAT;
const I64 = onnx.TensorProto.DataType.INT64;
const I32 = onnx.TensorProto.DataType.INT32;

function dims(shape) {
  return {dim: shape.map((d) => (typeof d === 'string' ? {dimParam: d} : {dimValue: d}))};
}
function value(name, type, shape) {
  return {name, type: {tensorType: {elemType: type, shape: dims(shape)}}};
}
function ints(name, values, shape) {
  return {name, dataType: I64, dims: shape || [values.length], int64Data: values};
}
function floats(name, values, shape) {
  return {name, dataType: F, dims: shape, floatData: values};
}
// A fixed pseudo-random sequence, so graphs are the same on every run.
function weights(n, seed) {
  const out = new Array(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = (x / 4294967296 - 0.5) * 0.1;
  }
  return out;
}
function node(op, inputs, outputs, attribute) {
  return {opType: op, input: inputs, output: outputs, attribute: attribute || []};
}

function preprocessor(o) {
  const m = o.mels;
  const featuresName = o.featuresName || 'features';
  const outputs = [value(featuresName, F, ['B', m, 'F']), value('features_lens', I64, ['B'])];
  if (o.swap) outputs.reverse();
  return {
    name: 'preprocessor',
    input: [value('waveforms', F, ['B', 'N']), value('waveforms_lens', I64, ['B'])],
    output: outputs,
    initializer: [ints('shape', [0, m, -1]), ints('mels', [m], [])],
    node: [
      node('Reshape', ['waveforms', 'shape'], [featuresName]),
      node('Div', ['waveforms_lens', 'mels'], ['features_lens']),
    ],
  };
}

function encoder(o) {
  const m = o.mels, d = o.dim, s = o.stride || 1;
  const init = [ints('stride', [s]), ints('starts', [0]), ints('ends', ['9223372036854775807']), ints('axes', [2]),
                ints('extra', [o.extraLength || 0], [])];
  const nodes = [];
  let x = 'audio_signal';
  if (d !== m) {
    init.push(floats('proj', weights(d * m, 7), [d, m]));
    nodes.push(node('MatMul', ['proj', x], ['projected']));
    x = 'projected';
  }
  nodes.push(node('Slice', [x, 'starts', 'ends', 'axes', 'stride'], ['outputs']));
  // ceil(length / stride) + extra
  init.push(ints('stride_s', [s], []), ints('stride_m1', [s - 1], []));
  nodes.push(node('Add', ['length', 'stride_m1'], ['len_up']));
  nodes.push(node('Div', ['len_up', 'stride_s'], ['len_div']));
  nodes.push(node('Add', ['len_div', 'extra'], ['encoded_lengths']));
  return {
    name: 'encoder',
    input: [value('audio_signal', F, ['B', m, 'F']), value('length', I64, ['B'])],
    output: [value('outputs', F, ['B', d, 'T']), value('encoded_lengths', I64, ['B'])],
    initializer: init,
    node: nodes,
  };
}

function decoderJoint(o) {
  const d = o.dim, l = o.logits, s = o.state || 4;
  const init = [ints('flat', [1, d]), ints('logit_shape', [1, 1, 1, l]), floats('one', [1], [])];
  const nodes = [node('Reshape', ['encoder_outputs', 'flat'], ['frame'])];
  let x = 'frame';
  if (l !== d) {
    init.push(floats('joint', weights(d * l, 11), [d, l]));
    nodes.push(node('MatMul', ['frame', 'joint'], ['joined']));
    x = 'joined';
  }
  nodes.push(node('Reshape', [x, 'logit_shape'], ['outputs']));
  nodes.push(node('Add', ['input_states_1', 'one'], ['output_states_1']));
  nodes.push(node('Identity', ['input_states_2'], ['output_states_2']));
  return {
    name: 'decoder_joint',
    input: [
      value('encoder_outputs', F, [1, d, 1]), value('targets', I32, [1, 1]), value('target_length', I32, [1]),
      value('input_states_1', F, [2, 'B', s]), value('input_states_2', F, [2, 'B', s]),
    ],
    output: [value('outputs', F, [1, 1, 1, l]), value('output_states_1', F, [2, 'B', s]),
             value('output_states_2', F, [2, 'B', s])],
    initializer: init,
    node: nodes,
  };
}

const spec = JSON.parse(process.argv[2]);
fs.mkdirSync(spec.out, {recursive: true});
for (const f of spec.files) {
  const graph = {preprocessor, encoder, decoder_joint: decoderJoint}[f.kind](f);
  const model = onnx.ModelProto.create({
    irVersion: 8,
    producerName: 'corvane-tests',
    opsetImport: [{domain: '', version: 17}],
    graph: onnx.GraphProto.create(graph),
  });
  fs.writeFileSync(path.join(spec.out, f.name), onnx.ModelProto.encode(model).finish());
}
