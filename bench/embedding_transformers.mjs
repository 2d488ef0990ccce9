// The embedder other desktop assistants ship, @huggingface/transformers, on
// the same chunks and the same model file as ours, read from local files
// only: chunks per second, one chunk per call as such assistants index, and
// the whole list in one call (its own padded batches).
//   node bench/embedding_transformers.mjs PACKAGE_DIR MODEL_DIR CHUNKS_JSON
// PACKAGE_DIR holds node_modules/@huggingface/transformers; MODEL_DIR the
// model's .onnx and tokenizer.json; CHUNKS_JSON a JSON list of texts.
// Prints one line: "<one at a time> <one call>" in chunks per second.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const [packageDir, modelDir, chunksFile] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(packageDir), 'package.json'));
const { pipeline, env } = await import(require.resolve('@huggingface/transformers'));

// The layout the library looks for, linking our files.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zentaro-transformers-'));
const model = path.join(root, 'all-MiniLM-L6-v2');
fs.mkdirSync(path.join(model, 'onnx'), { recursive: true });
const only = (suffix) => fs.readdirSync(modelDir).filter((f) => f.endsWith(suffix));
fs.symlinkSync(path.resolve(modelDir, only('.onnx')[0]), path.join(model, 'onnx/model_quantized.onnx'));
fs.symlinkSync(path.resolve(modelDir, only('tokenizer.json')[0]), path.join(model, 'tokenizer.json'));
fs.writeFileSync(path.join(model, 'tokenizer_config.json'),
  JSON.stringify({
  tokenizer_class: 'BertTokenizer', model_max_length: 512, do_lower_case: true, pad_token: '[PAD]',
  cls_token: '[CLS]', sep_token: '[SEP]', unk_token: '[UNK]', mask_token: '[MASK]',
}));
fs.writeFileSync(path.join(model, 'config.json'), JSON.stringify({
  model_type: 'bert', architectures: ['BertModel'], hidden_size: 384, num_attention_heads: 12,
  num_hidden_layers: 6, intermediate_size: 1536, max_position_embeddings: 512, vocab_size: 30522,
}));
env.allowRemoteModels = false;
env.allowLocalModels = true;
env.localModelPath = root;

try {
  const chunks = JSON.parse(fs.readFileSync(chunksFile, 'utf8'));
  const extractor = await pipeline('feature-extraction', 'all-MiniLM-L6-v2', { dtype: 'q8', device: 'cpu' });
  const options = { pooling: 'mean', normalize: true };
  await extractor(chunks[0], options);
  let start = performance.now();
  for (const chunk of chunks) await extractor(chunk, options);
  const single = chunks.length / ((performance.now() - start) / 1000);
  start = performance.now();
  await extractor(chunks, options);
  const whole = chunks.length / ((performance.now() - start) / 1000);
  console.log(`${single.toFixed(2)} ${whole.toFixed(2)}`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
