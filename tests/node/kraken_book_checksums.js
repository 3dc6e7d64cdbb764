// Random Kraken version 2 book sequences (a 10-level snapshot, then updates that set, change and
// remove levels), each message stamped with the checksum computed by the independent client ccxt:
// its own handler keeps the book (handleOrderBook, offline), and its own formatNumber and crc32
// give the checksum of the top ten levels, their texts in the pair's precision as the venue writes
// them. Writes one line per message to <out>, numbers as raw JSON tokens ("qty": 0.10000000), and
// an empty line after each sequence; prints {"sequences": n, "messages": m}.
const ccxt = require("ccxt");
const fs = require("fs");

const [count, seed, out] = [Number(process.argv[2] || 1000), Number(process.argv[3] || 1), process.argv[4]];
let state = seed >>> 0 || 1;
const rnd = () => {  // xorshift32
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 4294967296;
};
const pick = (n) => Math.floor(rnd() * n);

const ex = new ccxt.pro.kraken();
const client = { resolve() {}, reject(e) { throw e; }, subscriptions: {} };
const lines = [];
let messages = 0;

function checksum(book, pd, qd) {
  const parts = [];
  for (const side of [book.asks, book.bids])
    for (let i = 0; i < Math.min(10, side.length); i++)
      parts.push(ex.formatNumber(side[i][0].toFixed(pd)) + ex.formatNumber(side[i][1].toFixed(qd)));
  return ex.crc32(parts.join(""), false);
}

function text(symbol, type, bids, asks, sum, pd, qd) {
  const lv = (l) => "[" + l.map(([p, q]) => `{"price":${p.toFixed(pd)},"qty":${q.toFixed(qd)}}`).join(",") + "]";
  return `{"channel":"book","type":"${type}","data":[{"symbol":"${symbol}","bids":${lv(bids)},"asks":${lv(asks)},` +
         `"checksum":${sum},"timestamp":"2024-11-21T08:48:00.123456Z"}]}`;
}

for (let s = 0; s < count; s++) {
  const symbol = "S" + (s % 7) + "/USD";
  const pd = [1, 2, 4, 5][pick(4)], qd = 8, tick = Math.pow(10, -pd);
  const mid = Math.round((1 + rnd() * 5000) / tick) * tick;
  const gen = (side, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const p = side === "bids" ? mid - (i + 1) * tick * (1 + pick(3)) * (i + 1) : mid + (i + 1) * tick * (1 + pick(3)) * (i + 1);
      out.push([Number(p.toFixed(pd)), Number((0.00000001 + rnd() * 20).toFixed(qd))]);
    }
    return out;
  };
  const snapBids = gen("bids", 10), snapAsks = gen("asks", 10);
  const snap = { channel: "book", type: "snapshot",
                 data: [{ symbol, bids: snapBids.map(([price, qty]) => ({ price, qty })), asks: snapAsks.map(([price, qty]) => ({ price, qty })) }] };
  ex.handleOrderBook(client, snap);
  lines.push(text(symbol, "snapshot", snapBids, snapAsks, checksum(ex.orderbooks[symbol], pd, qd), pd, qd));
  const updates = 5 + pick(20);
  for (let u = 0; u < updates; u++) {
    const book = ex.orderbooks[symbol];
    let bestBid = book.bids.length ? book.bids[0][0] : mid - tick;
    let bestAsk = book.asks.length ? book.asks[0][0] : mid + tick;
    const bids = [], asks = [];
    for (let k = 1 + pick(4); k > 0; k--) {
      const bid = rnd() < 0.5, side = bid ? book.bids : book.asks, into = bid ? bids : asks;
      const r = rnd();
      if (r < 0.3 && side.length) {
        into.push([side[pick(side.length)][0], 0]);  // removal
      } else if (r < 0.55 && side.length) {
        into.push([side[pick(side.length)][0], Number((0.00000001 + rnd() * 20).toFixed(qd))]);  // change
      } else {
        // A new level that does not cross the other side: inside the spread or deeper in the book.
        const gap = Math.round((bestAsk - bestBid) / tick);
        let p;
        if (gap > 1 && rnd() < 0.3) p = bid ? bestBid + tick * (1 + pick(gap - 1)) : bestAsk - tick * (1 + pick(gap - 1));
        else p = bid ? bestBid - tick * (1 + pick(40)) : bestAsk + tick * (1 + pick(40));
        p = Number(p.toFixed(pd));
        if (p <= 0 || (bid && p >= bestAsk) || (!bid && p <= bestBid)) continue;
        into.push([p, Number((0.00000001 + rnd() * 20).toFixed(qd))]);
        if (bid) bestBid = Math.max(bestBid, p); else bestAsk = Math.min(bestAsk, p);
      }
    }
    const msg = { channel: "book", type: "update",
                  data: [{ symbol, bids: bids.map(([price, qty]) => ({ price, qty })), asks: asks.map(([price, qty]) => ({ price, qty })),
                           timestamp: "2024-11-21T08:48:00.123456Z" }] };
    ex.handleOrderBook(client, msg);
    lines.push(text(symbol, "update", bids, asks, checksum(ex.orderbooks[symbol], pd, qd), pd, qd));
    messages++;
  }
  messages++;
  lines.push("");
}
fs.writeFileSync(out, lines.join("\n") + "\n");
console.log(JSON.stringify({ sequences: count, messages }));
