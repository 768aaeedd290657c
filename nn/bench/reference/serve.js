// The reference runtime's side of nn_compare_bench: loads the sessions that
// the bench describes in a JSON file, then times runs on request so that the
// bench can interleave them with its own. A measuring stick only; the
// product never loads it.
//
//   node serve.js <onnxruntime-node folder> <config.json>
//   stdin:  "run <session> <count> [wall|cpu]"   stdout: "times <µs> <µs> …"
// (cpu: the process's processor time, which leaves out the time the shared
// machine gave to others.)
//
// config.json: [{"name", "model", "outputs": [...] (empty: all),
//                "inputs": [{"name", "dims": [...], "file"}]}], inputs as raw f32.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const ort = require(path.resolve(process.argv[2]));
const config = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

async function main() {
  const sessions = new Map();
  for (const s of config) {
    const session = await ort.InferenceSession.create(s.model, {
      intraOpNumThreads: 1,
      interOpNumThreads: 1,
      executionMode: 'sequential',
      graphOptimizationLevel: 'all',
    });
    const feeds = {};
    for (const input of s.inputs) {
      const bytes = fs.readFileSync(input.file);
      const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
      feeds[input.name] = new ort.Tensor('float32', Float32Array.from(data), input.dims);
    }
    sessions.set(s.name, { session, feeds, outputs: s.outputs.length ? s.outputs : undefined });
  }
  process.stdout.write('ready\n');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, name, count, clock] = line.trim().split(/\s+/);
    if (command !== 'run') continue;
    const s = sessions.get(name);
    const times = [];
    for (let i = 0; i < Number(count); ++i) {
      if (clock === 'cpu') {
        const start = process.cpuUsage();
        await s.session.run(s.feeds, s.outputs);
        const used = process.cpuUsage(start);
        times.push(used.user + used.system);
      } else {
        const start = process.hrtime.bigint();
        await s.session.run(s.feeds, s.outputs);
        times.push(Number(process.hrtime.bigint() - start) / 1000);
      }
    }
    process.stdout.write('times ' + times.map((t) => t.toFixed(2)).join(' ') + '\n');
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
