// Connects the independent TWS client @stoqey/ib to a TWS at 127.0.0.1:<port> and prints, as one
// JSON line, the managed accounts, the details of one contract and the first price tick.
const { IBApi, EventName, SecType } = require("@stoqey/ib");

const port = Number(process.argv[2]);
const symbol = process.argv[3] || "AAPL";
const result = { accounts: null, details: null, tick: null, errors: [], serverVersion: null };
const ib = new IBApi({ host: "127.0.0.1", port });

function finish(code) {
  console.log(JSON.stringify(result));
  try { ib.disconnect(); } catch (e) { /* already closed */ }
  process.exit(code);
}
function maybeDone() {
  if (result.accounts && result.details && result.tick) finish(0);
}
setTimeout(() => finish(2), 10000);

const contract = { symbol, secType: SecType.STK, exchange: "SMART", currency: "USD" };
ib.on(EventName.error, (err, code, reqId) => {
  result.errors.push({ message: String(err && err.message ? err.message : err), code, reqId });
});
ib.on(EventName.server, (version) => { result.serverVersion = version; });
ib.on(EventName.managedAccounts, (list) => {
  result.accounts = list;
  ib.reqContractDetails(11, contract);
  maybeDone();
});
ib.on(EventName.contractDetails, (reqId, d) => {
  result.details = { reqId, conId: d.contract.conId, longName: d.longName, primaryExch: d.contract.primaryExch,
                     minTick: d.minTick, stockType: d.stockType };
  ib.reqMktData(12, contract, "", false, false);
  maybeDone();
});
ib.on(EventName.tickPrice, (reqId, tickType, price) => {
  if (!result.tick) result.tick = { reqId, tickType, price };
  maybeDone();
});
ib.connect(7);
