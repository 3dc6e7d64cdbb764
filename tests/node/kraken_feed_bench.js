// The peer's figure for the Kraken feed benchmarks: ccxt's own version 2 handlers (handleMessage,
// offline, with a stand-in client that only takes what they resolve) read every line of <file>
// (one socket message a line, JSON.parse included, as its socket client does) for at least
// <seconds>, after one warm-up pass. Every pass over the file is timed on the wall clock. Prints
// {"messages": n, "seconds": s, "passes": p, "per_second": r, "median_per_second": d, "rates": [every
// pass, slowest first]}, r being its best pass (the figure most favourable to the peer on a shared
// machine) and d its median one.
const ccxt = require("ccxt");
const fs = require("fs");
const { timedPasses } = require("./timed_passes");

const [file, seconds] = [process.argv[2], Number(process.argv[3] || 2)];
const lines = fs.readFileSync(file, "utf8").split("\n").filter((l) => l.length > 0);
const ex = new ccxt.pro.kraken();
const symbols = new Set();
for (const l of lines) for (const m of l.matchAll(/"symbol":"([A-Z0-9]+)\/USD"/g)) symbols.add(m[1]);
ex.setMarkets([...symbols].map((b) => ({
  id: b + "USD", symbol: b + "/USD", base: b, quote: "USD", baseId: b, quoteId: "ZUSD", altname: b + "USD",
  wsId: b + "/USD", type: "spot", spot: true, active: true, precision: { amount: 1e-8, price: 0.01 },
  limits: { amount: {}, price: {}, cost: {} }, info: {},
})));
const client = { resolve() {}, reject() {}, subscriptions: {}, futures: {} };

const pass = () => { for (const l of lines) ex.handleMessage(client, JSON.parse(l)); };
pass();
const t = timedPasses(() => { pass(); return lines.length; }, seconds);
console.log(JSON.stringify({ messages: t.n, seconds: t.seconds, passes: t.passes, per_second: t.best,
                             median_per_second: t.median, rates: t.rates }));
