// The peer's figure for the TWS decode benchmark: the independent client @stoqey/ib's own message
// decoder reads every frame of <file> (4-byte big-endian lengths, NUL-ended fields, as the socket
// carries them) offline for at least <seconds>, after one warm-up pass. Each frame is cut from the
// stream, turned into its text fields and handed to the decoder, which emits its events to a
// stand-in client that counts them. Every pass is timed on the wall clock. Prints {"frames": n,
// "events": e, "errors": k, "seconds": s, "passes": p, "mean_per_second": m, "per_second": r,
// "median_per_second": d, "rates": [every pass, slowest first]}, r being its best pass (the figure most favourable to the peer on a
// shared machine) and d its median one; a frame the decoder refuses counts in `errors`.
const { Decoder } = require("@stoqey/ib/dist/core/io/decoder");
const fs = require("fs");
const { timedPasses } = require("./timed_passes");

const [file, seconds, serverVersion] = [process.argv[2], Number(process.argv[3] || 2), Number(process.argv[4] || 193)];
const stream = fs.readFileSync(file);
let events = 0;
let errors = 0;
let firstError = "";
const decoder = new Decoder({
  serverVersion,
  emitEvent() { ++events; },
  emitError(message) { if (!errors++) firstError = String(message); },
  emitInfo() {},
});

// One pass over the stream; answers the number of frames read.
function pass() {
  let frames = 0;
  for (let at = 0; at + 4 <= stream.length;) {
    const len = stream.readUInt32BE(at);
    const fields = stream.toString("utf8", at + 4, at + 4 + len).split("\0");
    if (fields[fields.length - 1] === "") fields.pop();
    decoder.enqueueMessage(fields);
    decoder.process();
    at += 4 + len;
    ++frames;
  }
  return frames;
}

pass();
const warmErrors = errors;
const t = timedPasses(pass, seconds);
console.log(JSON.stringify({ frames: t.n, events, errors: warmErrors, first_error: firstError, seconds: t.seconds,
                             passes: t.passes, mean_per_second: t.mean, per_second: t.best,
                             median_per_second: t.median, rates: t.rates }));
