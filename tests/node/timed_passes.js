// Times a benchmark pass on the wall clock, as the peer benchmarks report it: `pass` is called again
// and again for at least `seconds`, each call timed on its own; `count` is what one pass reads
// (frames, messages). Answers {n, seconds, passes, best, median, mean, rates: [every pass, slowest
// first]}, best being the figure most favourable to the peer on a shared machine.
function timedPasses(pass, seconds) {
  let n = 0;
  const rates = [];
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    const t0 = process.hrtime.bigint();
    const count = pass();
    rates.push(count / (Number(process.hrtime.bigint() - t0) / 1e9));
    n += count;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  rates.sort((a, b) => a - b);
  const mid = rates.length >> 1;
  const median = rates.length % 2 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
  return { n, seconds: elapsed, passes: rates.length, best: rates[rates.length - 1], median, mean: n / elapsed, rates };
}

module.exports = { timedPasses };
