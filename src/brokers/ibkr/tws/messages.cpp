// Field order of every message this client reads or sends, per server version. Adding a message
// is adding a row here; the decoder and the encoder read nothing else.
#include "brokers/ibkr/tws/codec.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace zetrona::brokers::tws {

namespace {

using K = Kind;

// Version from which each field first appears (names follow the protocol's own).
constexpr int V_ADVANCED_ORDER_REJECT = 166;
constexpr int V_SIZE_RULES = 164;
constexpr int V_FUND_DATA_FIELDS = 179;
constexpr int V_LAST_TRADE_DATE = 182;
constexpr int V_INELIGIBILITY_REASONS = 186;
constexpr int V_ERROR_TIME = 194;
constexpr int V_PENDING_PRICE_REVISION = 178;

FieldSpec F(const char* name, Kind kind = K::text, int min_version = 0) { return {name, kind, min_version}; }
FieldSpec FUND(const char* name, Kind kind = K::text) {
  FieldSpec f{name, kind, V_FUND_DATA_FIELDS};
  f.when_field = "secType";
  f.when_value = "FUND";
  return f;
}
FieldSpec LIST(const char* name, int group, int min_version = 0) {
  FieldSpec f{name, K::list, min_version};
  f.group = group;
  return f;
}

std::vector<MessageLayout> build_layouts() {
  std::vector<MessageLayout> v;
  v.push_back({In::tick_price, "tickPrice",
               {F("version", K::integer), F("reqId", K::int32), F("tickType", K::int32),
                F("price", K::number), F("size", K::decimal), F("attrMask", K::integer)}});
  v.push_back({In::tick_size, "tickSize",
               {F("version", K::integer), F("reqId", K::int32), F("tickType", K::int32),
                F("size", K::decimal)}});
  v.push_back({In::error, "error",
               {F("version", K::integer), F("id", K::int32), F("code", K::int32), F("message"),
                F("advancedOrderRejectJson", K::text, V_ADVANCED_ORDER_REJECT),
                F("errorTime", K::integer, V_ERROR_TIME)}});
  v.push_back({In::account_value, "updateAccountValue",
               {F("version", K::integer), F("key"), F("value"), F("currency"), F("accountName")}});
  v.push_back({In::portfolio_value, "updatePortfolio",
               {F("version", K::integer), F("conId", K::integer), F("symbol"), F("secType"),
                F("lastTradeDateOrContractMonth"), F("strike", K::number), F("right"), F("multiplier"),
                F("primaryExchange"), F("currency"), F("localSymbol"), F("tradingClass"),
                F("position", K::decimal), F("marketPrice", K::number), F("marketValue", K::number),
                F("averageCost", K::number), F("unrealizedPNL", K::number), F("realizedPNL", K::number),
                F("accountName")}});
  v.push_back({In::account_update_time, "updateAccountTime", {F("version", K::integer), F("timeStamp")}});
  v.push_back({In::next_valid_id, "nextValidId", {F("version", K::integer), F("orderId", K::int32)}});
  v.push_back({In::contract_data, "contractDetails",
               {F("reqId", K::int32), F("symbol"), F("secType"), F("lastTradeDateOrContractMonth"),
                F("lastTradeDate", K::text, V_LAST_TRADE_DATE), F("strike", K::number), F("right"),
                F("exchange"), F("currency"), F("localSymbol"), F("marketName"), F("tradingClass"),
                F("conId", K::integer), F("minTick", K::number), F("multiplier"), F("orderTypes"),
                F("validExchanges"), F("priceMagnifier", K::integer), F("underConId", K::integer),
                F("longName"), F("primaryExchange"), F("contractMonth"), F("industry"), F("category"),
                F("subcategory"), F("timeZoneId"), F("tradingHours"), F("liquidHours"), F("evRule"),
                F("evMultiplier", K::number), LIST("secIdList", 2), F("aggGroup", K::integer),
                F("underSymbol"), F("underSecType"), F("marketRuleIds"), F("realExpirationDate"),
                F("stockType"), F("minSize", K::decimal, V_SIZE_RULES),
                F("sizeIncrement", K::decimal, V_SIZE_RULES),
                F("suggestedSizeIncrement", K::decimal, V_SIZE_RULES), FUND("fundName"),
                FUND("fundFamily"), FUND("fundType"), FUND("fundFrontLoad"), FUND("fundBackLoad"),
                FUND("fundBackLoadTimeInterval"), FUND("fundManagementFee"), FUND("fundClosed"),
                FUND("fundClosedForNewInvestors"), FUND("fundClosedForNewMoney"), FUND("fundNotifyAmount"),
                FUND("fundMinimumInitialPurchase"), FUND("fundSubsequentMinimumPurchase"),
                FUND("fundBlueSkyStates"), FUND("fundBlueSkyTerritories"),
                FUND("fundDistributionPolicyIndicator"), FUND("fundAssetType"),
                LIST("ineligibilityReasons", 2, V_INELIGIBILITY_REASONS)}});
  v.push_back({In::managed_accounts, "managedAccounts", {F("version", K::integer), F("accountsList")}});
  v.push_back({In::tick_generic, "tickGeneric",
               {F("version", K::integer), F("reqId", K::int32), F("tickType", K::int32),
                F("value", K::number)}});
  v.push_back({In::tick_string, "tickString",
               {F("version", K::integer), F("reqId", K::int32), F("tickType", K::int32), F("value")}});
  v.push_back({In::current_time, "currentTime", {F("version", K::integer), F("time", K::integer)}});
  v.push_back({In::contract_data_end, "contractDetailsEnd", {F("version", K::integer), F("reqId", K::int32)}});
  v.push_back({In::open_order_end, "openOrderEnd", {F("version", K::integer)}});
  v.push_back({In::account_download_end, "accountDownloadEnd", {F("version", K::integer), F("accountName")}});
  v.push_back({In::execution_data_end, "execDetailsEnd", {F("version", K::integer), F("reqId", K::int32)}});
  v.push_back({In::tick_snapshot_end, "tickSnapshotEnd", {F("version", K::integer), F("reqId", K::int32)}});
  v.push_back({In::market_data_type, "marketDataType",
               {F("version", K::integer), F("reqId", K::int32), F("marketDataType", K::int32)}});
  v.push_back({In::position, "position",
               {F("version", K::integer), F("account"), F("conId", K::integer), F("symbol"), F("secType"),
                F("lastTradeDateOrContractMonth"), F("strike", K::number), F("right"), F("multiplier"),
                F("exchange"), F("currency"), F("localSymbol"), F("tradingClass"), F("position", K::decimal),
                F("avgCost", K::number)}});
  v.push_back({In::position_end, "positionEnd", {F("version", K::integer)}});
  v.push_back({In::account_summary, "accountSummary",
               {F("version", K::integer), F("reqId", K::int32), F("account"), F("tag"), F("value"),
                F("currency")}});
  v.push_back({In::account_summary_end, "accountSummaryEnd", {F("version", K::integer), F("reqId", K::int32)}});
  // Historical bars: the whole list in one message, start and end of the span before it.
  v.push_back({In::historical_data, "historicalData",
               {F("reqId", K::int32), F("startDate"), F("endDate"),
                LIST("bars", 8)}});  // date, open, high, low, close, volume, wap, barCount
  // One scanner snapshot: its rows, then the implied end of the scan.
  v.push_back({In::scanner_data, "scannerData",
               {F("version", K::integer), F("reqId", K::int32),
                // rank, conId, symbol, secType, lastTradeDate, strike, right, exchange, currency,
                // localSymbol, marketName, tradingClass, distance, benchmark, projection, legs
                LIST("rows", 16)}});
  v.push_back({In::order_status, "orderStatus",
               {F("orderId", K::int32), F("status"), F("filled", K::decimal), F("remaining", K::decimal),
                F("avgFillPrice", K::number), F("permId", K::integer), F("parentId", K::integer),
                F("lastFillPrice", K::number), F("clientId", K::int32), F("whyHeld"),
                F("mktCapPrice", K::number)}});
  // The order's id, contract, order fields and its order state (the what-if margins). The parts
  // a plain order never carries (delta-neutral, scale, hedge, algo) are read only when set; what
  // follows the order state is ignored.
  {
    constexpr int V_FA_PROFILE_DESUPPORT = 177;
    MessageLayout m{In::open_order, "openOrder",
                    {F("orderId", K::int32), F("conId", K::integer), F("symbol"), F("secType"),
                     F("lastTradeDateOrContractMonth"), F("strike", K::number), F("right"), F("multiplier"),
                     F("exchange"), F("currency"), F("localSymbol"), F("tradingClass"), F("action"),
                     F("totalQuantity", K::decimal), F("orderType"), F("lmtPrice", K::number),
                     F("auxPrice", K::number), F("tif"), F("ocaGroup"), F("account"), F("openClose"),
                     F("origin", K::integer), F("orderRef"), F("clientId", K::int32), F("permId", K::integer),
                     F("outsideRth"), F("hidden"), F("discretionaryAmt"), F("goodAfterTime"),
                     F("sharesAllocation"), F("faGroup"), F("faMethod"), F("faPercentage")}};
    FieldSpec fa_profile = F("faProfile");
    fa_profile.max_version = V_FA_PROFILE_DESUPPORT;
    m.fields.push_back(fa_profile);
    auto when_set = [&m](const char* cond, std::initializer_list<FieldSpec> fields) {
      for (FieldSpec f : fields) {
        f.when_field = cond;
        m.fields.push_back(f);
      }
    };
    for (const FieldSpec& f :
         {F("modelCode"), F("goodTillDate"), F("rule80A"), F("percentOffset"), F("settlingFirm"),
          F("shortSaleSlot"), F("designatedLocation"), F("exemptCode"), F("auctionStrategy"), F("startingPrice"),
          F("stockRefPrice"), F("delta"), F("stockRangeLower"), F("stockRangeUpper"), F("displaySize"),
          F("blockOrder"), F("sweepToFill"), F("allOrNone"), F("minQty"), F("ocaType"), F("eTradeOnly"),
          F("firmQuoteOnly"), F("nbboPriceCap"), F("parentId", K::integer), F("triggerMethod"), F("volatility"),
          F("volatilityType"), F("deltaNeutralOrderType"), F("deltaNeutralAuxPrice")})
      m.fields.push_back(f);
    when_set("deltaNeutralOrderType",
             {F("deltaNeutralConId"), F("deltaNeutralSettlingFirm"), F("deltaNeutralClearingAccount"),
              F("deltaNeutralClearingIntent"), F("deltaNeutralOpenClose"), F("deltaNeutralShortSale"),
              F("deltaNeutralShortSaleSlot"), F("deltaNeutralDesignatedLocation")});
    for (const FieldSpec& f :
         {F("continuousUpdate"), F("referencePriceType"), F("trailStopPrice"), F("trailingPercent"),
          F("basisPoints"), F("basisPointsType"), F("comboLegsDescrip"),
          LIST("comboLegs", 8),  // conId, ratio, action, exchange, openClose, shortSaleSlot, location, exempt
          LIST("orderComboLegs", 1), LIST("smartComboRoutingParams", 2), F("scaleInitLevelSize"),
          F("scaleSubsLevelSize"), F("scalePriceIncrement", K::number)})
      m.fields.push_back(f);
    when_set("scalePriceIncrement",
             {F("scalePriceAdjustValue"), F("scalePriceAdjustInterval"), F("scaleProfitOffset"),
              F("scaleAutoReset"), F("scaleInitPosition"), F("scaleInitFillQty"), F("scaleRandomPercent")});
    m.fields.push_back(F("hedgeType"));
    when_set("hedgeType", {F("hedgeParam")});
    for (const FieldSpec& f :
         {F("optOutSmartRouting"), F("clearingAccount"), F("clearingIntent"), F("notHeld"),
          F("deltaNeutralContract")})
      m.fields.push_back(f);
    for (FieldSpec f : {F("underConId"), F("underDelta"), F("underPrice")}) {
      f.when_field = "deltaNeutralContract";
      f.when_value = "1";
      m.fields.push_back(f);
    }
    m.fields.push_back(F("algoStrategy"));
    when_set("algoStrategy", {LIST("algoParams", 2)});
    // The order state: for a what-if order, the account's margins before, the change and after.
    for (const FieldSpec& f :
         {F("solicited"), F("whatIf", K::integer), F("stateStatus"), F("initMarginBefore", K::number),
          F("maintMarginBefore", K::number), F("equityWithLoanBefore", K::number),
          F("initMarginChange", K::number), F("maintMarginChange", K::number),
          F("equityWithLoanChange", K::number), F("initMarginAfter", K::number),
          F("maintMarginAfter", K::number), F("equityWithLoanAfter", K::number), F("commission", K::number),
          F("minCommission", K::number), F("maxCommission", K::number), F("commissionCurrency"),
          F("warningText")})
      m.fields.push_back(f);
    v.push_back(std::move(m));
  }
  v.push_back({In::tick_req_params, "tickReqParams",
               {F("reqId", K::int32), F("minTick", K::number), F("bboExchange"),
                F("snapshotPermissions", K::integer)}});
  // From server version 136 on the message carries no version field of its own.
  v.push_back({In::execution_data, "execDetails",
               {F("reqId", K::int32), F("orderId", K::int32), F("conId", K::integer), F("symbol"),
                F("secType"), F("lastTradeDateOrContractMonth"), F("strike", K::number), F("right"),
                F("multiplier"), F("exchange"), F("currency"), F("localSymbol"), F("tradingClass"), F("execId"),
                F("time"), F("acctNumber"), F("execExchange"), F("side"), F("shares", K::decimal),
                F("price", K::number), F("permId", K::integer), F("clientId", K::int32),
                F("liquidation", K::integer), F("cumQty", K::decimal), F("avgPrice", K::number), F("orderRef"),
                F("evRule"), F("evMultiplier", K::number), F("modelCode"), F("lastLiquidity", K::integer),
                F("pendingPriceRevision", K::integer, V_PENDING_PRICE_REVISION)}});
  v.push_back({In::commission_report, "commissionReport",
               {F("version", K::integer), F("execId"), F("commission", K::number), F("currency"),
                F("realizedPNL", K::number), F("yield", K::number), F("yieldRedemptionDate", K::integer)}});
  v.push_back({In::market_depth, "updateMktDepth",
               {F("version", K::integer), F("reqId", K::int32), F("position", K::int32),
                F("operation", K::int32), F("side", K::int32), F("price", K::number), F("size", K::decimal)}});
  v.push_back({In::market_depth_l2, "updateMktDepthL2",
               {F("version", K::integer), F("reqId", K::int32), F("position", K::int32), F("marketMaker"),
                F("operation", K::int32), F("side", K::int32), F("price", K::number), F("size", K::decimal),
                F("isSmartDepth", K::integer)}});
  {
    // Trades (types 1 "Last" and 2 "AllLast") carry price, size, attributes, venue and conditions;
    // bid/ask (3) and midpoint (4) their own fields.
    MessageLayout m{In::tick_by_tick, "tickByTick", {F("reqId", K::int32), F("tickType"), F("time", K::integer)}};
    for (const char* trade : {"1", "2"}) {
      for (FieldSpec f : {F("price", K::number), F("size", K::decimal), F("tickAttribLast", K::integer),
                          F("exchange"), F("specialConditions")}) {
        f.when_field = "tickType";
        f.when_value = trade;
        m.fields.push_back(f);
      }
    }
    for (FieldSpec f : {F("bidPrice", K::number), F("askPrice", K::number), F("bidSize", K::decimal),
                        F("askSize", K::decimal), F("tickAttribBidAsk", K::integer)}) {
      f.when_field = "tickType";
      f.when_value = "3";
      m.fields.push_back(f);
    }
    FieldSpec mid = F("midPoint", K::number);
    mid.when_field = "tickType";
    mid.when_value = "4";
    m.fields.push_back(mid);
    v.push_back(std::move(m));
  }
  return v;
}

OutField P(const char* name, int min_version = 0) { return {name, false, min_version}; }
OutField C(const char* text) { return {text, true}; }

// The parts of a contract, in the order most requests send them.
std::vector<OutField> contract_fields(bool with_primary_after_exchange) {
  std::vector<OutField> f = {P("conId"),  P("symbol"), P("secType"), P("lastTradeDateOrContractMonth"),
                             P("strike"), P("right"),  P("multiplier"), P("exchange")};
  if (with_primary_after_exchange) f.push_back(P("primaryExchange"));
  f.insert(f.end(), {P("currency"), P("localSymbol"), P("tradingClass")});
  return f;
}

std::vector<RequestLayout> build_requests() {
  constexpr int V_BOND_ISSUERID = 176;
  std::vector<RequestLayout> v;
  v.push_back({Out::start_api, "startApi", {C("2"), P("clientId"), P("optionalCapabilities")}});
  v.push_back({Out::req_ids, "reqIds", {C("1"), P("numIds")}});
  v.push_back({Out::req_managed_accounts, "reqManagedAccts", {C("1")}});
  v.push_back({Out::req_current_time, "reqCurrentTime", {C("1")}});
  v.push_back({Out::req_market_data_type, "reqMarketDataType", {C("1"), P("marketDataType")}});
  {
    RequestLayout r{Out::req_mkt_data, "reqMktData", {C("11"), P("reqId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    r.fields.insert(r.fields.end(), {P("deltaNeutral"), P("genericTickList"), P("snapshot"),
                                     P("regulatorySnapshot"), P("mktDataOptions")});
    v.push_back(std::move(r));
  }
  v.push_back({Out::cancel_mkt_data, "cancelMktData", {C("2"), P("reqId")}});
  {
    RequestLayout r{Out::req_contract_details, "reqContractDetails", {C("8"), P("reqId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    r.fields.insert(r.fields.end(),
                    {P("includeExpired"), P("secIdType"), P("secId"), P("issuerId", V_BOND_ISSUERID)});
    v.push_back(std::move(r));
  }
  v.push_back({Out::req_account_summary, "reqAccountSummary", {C("1"), P("reqId"), P("groupName"), P("tags")}});
  v.push_back({Out::cancel_account_summary, "cancelAccountSummary", {C("1"), P("reqId")}});
  v.push_back({Out::req_positions, "reqPositions", {C("1")}});
  v.push_back({Out::cancel_positions, "cancelPositions", {C("1")}});
  v.push_back({Out::req_account_updates, "reqAccountUpdates", {C("2"), P("subscribe"), P("acctCode")}});
  v.push_back({Out::req_open_orders, "reqOpenOrders", {C("1")}});
  v.push_back({Out::req_all_open_orders, "reqAllOpenOrders", {C("1")}});
  {
    RequestLayout r{Out::req_historical_data, "reqHistoricalData", {P("reqId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    r.fields.insert(r.fields.end(), {P("includeExpired"), P("endDateTime"), P("barSizeSetting"), P("durationStr"),
                                     P("useRTH"), P("whatToShow"), P("formatDate"), P("keepUpToDate"),
                                     P("chartOptions")});
    v.push_back(std::move(r));
  }
  v.push_back({Out::cancel_historical_data, "cancelHistoricalData", {C("1"), P("reqId")}});
  v.push_back({Out::req_scanner_subscription, "reqScannerSubscription",
               {P("reqId"), P("numberOfRows"), P("instrument"), P("locationCode"), P("scanCode"),
                P("abovePrice"), P("belowPrice"), P("aboveVolume"), P("marketCapAbove"), P("marketCapBelow"),
                P("moodyRatingAbove"), P("moodyRatingBelow"), P("spRatingAbove"), P("spRatingBelow"),
                P("maturityDateAbove"), P("maturityDateBelow"), P("couponRateAbove"), P("couponRateBelow"),
                P("excludeConvertible"), P("averageOptionVolumeAbove"), P("scannerSettingPairs"),
                P("stockTypeFilter"), P("scannerSubscriptionFilterOptions"), P("scannerSubscriptionOptions")}});
  v.push_back({Out::cancel_scanner_subscription, "cancelScannerSubscription", {C("1"), P("reqId")}});
  {
    // The plain order path (no combo legs, algos, conditions, scale, hedge or delta-neutral
    // parts): every field this client never uses is sent as its neutral value.
    constexpr int V_FA_PROFILE_DESUPPORT = 177, V_CUSTOMER_ACCOUNT = 183, V_PROFESSIONAL_CUSTOMER = 184,
                  V_RFQ_FIELDS = 187, V_INCLUDE_OVERNIGHT = 189, V_UNDO_RFQ_FIELDS = 190,
                  V_CME_TAGGING_FIELDS = 192;
    RequestLayout r{Out::place_order, "placeOrder", {P("orderId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    OutField fa_profile = C("");
    fa_profile.max_version = V_FA_PROFILE_DESUPPORT;
    OutField rfq_interest = C(""), rfq_placeholder = C("2147483647");
    rfq_interest.min_version = rfq_placeholder.min_version = V_RFQ_FIELDS;
    rfq_interest.max_version = rfq_placeholder.max_version = V_UNDO_RFQ_FIELDS;
    OutField customer_account = C(""), professional = C("0"), overnight = C("0"), manual_indicator = C("");
    customer_account.min_version = V_CUSTOMER_ACCOUNT;
    professional.min_version = V_PROFESSIONAL_CUSTOMER;
    overnight.min_version = V_INCLUDE_OVERNIGHT;
    manual_indicator.min_version = V_CME_TAGGING_FIELDS;
    r.fields.insert(
        r.fields.end(),
        {C(""), C(""),  // secIdType, secId
         P("action"), P("totalQuantity"), P("orderType"), P("lmtPrice"), P("auxPrice"), P("tif"), C(""),  // ocaGroup
         P("account"), C(""), C("0"), P("orderRef"), P("transmit"), P("parentId"),  // openClose, origin
         C("0"), C("0"), C("0"), C("0"), P("outsideRth"), C("0"),  // block, sweep, display, trigger, hidden
         C(""), C("0"), C(""), C(""),    // shares allocation, discretionary amount, good after/till
         C(""), C(""), C(""), fa_profile,  // FA group, method, percentage, profile
         C(""), C("0"), C(""), C("-1"),    // model code, short sale slot, designated location, exempt code
         C("0"), C(""), C(""), C("0"), C(""), C(""),  // OCA type, rule 80A, settling firm, AON, min qty, % offset
         C("0"), C("0"), C(""),             // e-trade only, firm quote only, NBBO cap
         C("0"), C(""), C(""), C(""), C(""), C(""),  // auction strategy, starting/ref price, delta, ranges
         C("0"), C(""), C(""), C(""), C(""),  // override constraints, volatility, type, delta-neutral type, aux
         C("0"), C(""), C(""), C(""), C(""), C(""), C(""),  // continuous update, ref price type, trail, scale
         C(""), C(""), C(""), C(""),        // scale table, active start/stop, hedge type
         C("0"), C(""), C(""), C("0"),      // opt out of SMART, clearing account, intent, not held
         C("0"), C(""),                     // no delta-neutral contract, no algo
         C(""), P("whatIf"), C(""), C("0"), C("0"), C("0"),  // algo id, what-if, misc options, solicited, randomize
         C("0"),                            // conditions
         C(""), C(""), C(""), C(""), C(""), C(""), C("0"),  // adjusted order parts
         C(""), C(""), C(""), C(""),        // ext operator, soft dollar tier, cash qty
         C(""), C(""), C(""), C(""),        // MiFID II
         C("0"), C("0"), C("0"), C(""),     // auto price for hedge, OMS container, discretionary, price mgmt
         C(""), C(""), C("0"), C(""), C(""),  // duration, post to ATS, auto cancel parent, error override, time
         customer_account, professional, rfq_interest, rfq_placeholder, overnight, manual_indicator});
    v.push_back(std::move(r));
  }
  {
    constexpr int V_RFQ_FIELDS = 187, V_UNDO_RFQ_FIELDS = 190, V_CME_TAGGING_FIELDS = 192;
    OutField version = C("1");
    version.max_version = V_CME_TAGGING_FIELDS;
    RequestLayout r{Out::cancel_order, "cancelOrder", {version, P("orderId"), C("")}};  // manual cancel time
    for (const char* t : {"", "", "2147483647"}) {
      OutField f = C(t);
      f.min_version = V_RFQ_FIELDS;
      f.max_version = V_UNDO_RFQ_FIELDS;
      r.fields.push_back(f);
    }
    for (int i = 0; i < 2; ++i) {  // ext operator, manual order indicator
      OutField f = C("");
      f.min_version = V_CME_TAGGING_FIELDS;
      r.fields.push_back(f);
    }
    v.push_back(std::move(r));
  }
  v.push_back({Out::req_executions, "reqExecutions",
               {C("3"), P("reqId"), P("clientId"), P("acctCode"), P("time"), P("symbol"), P("secType"),
                P("exchange"), P("side")}});
  {
    RequestLayout r{Out::req_mkt_depth, "reqMktDepth", {C("5"), P("reqId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    r.fields.insert(r.fields.end(), {P("numRows"), P("isSmartDepth"), P("mktDepthOptions")});
    v.push_back(std::move(r));
  }
  v.push_back({Out::cancel_mkt_depth, "cancelMktDepth", {C("1"), P("reqId"), P("isSmartDepth")}});
  {
    RequestLayout r{Out::req_tick_by_tick_data, "reqTickByTickData", {P("reqId")}};
    auto c = contract_fields(true);
    r.fields.insert(r.fields.end(), c.begin(), c.end());
    r.fields.insert(r.fields.end(), {P("tickType"), P("numberOfTicks"), P("ignoreSize")});
    v.push_back(std::move(r));
  }
  v.push_back({Out::cancel_tick_by_tick_data, "cancelTickByTickData", {P("reqId")}});
  return v;
}

template <class T>
std::unordered_map<int, T> index_by_id(std::vector<T> rows) {
  std::unordered_map<int, T> m;
  for (auto& r : rows) {
    const int id = static_cast<int>(r.id);
    m.emplace(id, std::move(r));
  }
  return m;
}

// Each conditional field learns where its condition stands in the layout, when that is one
// earlier field of a name no other field of the layout has; any other case is looked up by name.
void link_conditions(MessageLayout& m) {
  for (std::size_t k = 0; k < m.fields.size(); ++k) {
    FieldSpec& f = m.fields[k];
    if (!f.when_field) continue;
    int at = -1, same_name = 0;
    for (std::size_t j = 0; j < m.fields.size(); ++j)
      if (std::strcmp(m.fields[j].name, f.when_field) == 0) {
        ++same_name;
        at = static_cast<int>(j);
      }
    if (same_name == 1 && at < static_cast<int>(k)) {
      f.when_index = at;
      m.fields[static_cast<std::size_t>(at)].is_condition = true;
    }
  }
}

// Incoming layouts by message id (ids are small).
std::vector<MessageLayout> layouts_by_id() {
  std::vector<MessageLayout> rows = build_layouts();
  int top = 0;
  for (const auto& r : rows) top = std::max(top, static_cast<int>(r.id));
  std::vector<MessageLayout> table(static_cast<std::size_t>(top) + 1, MessageLayout{In{}, nullptr, {}, {}});
  for (auto& r : rows) {
    link_conditions(r);
    for (auto& f : r.fields) f.name_size = static_cast<std::uint8_t>(std::min<std::size_t>(std::strlen(f.name), 255));
    for (int v = MIN_SERVER_VERSION; v <= MAX_SERVER_VERSION; ++v) {
      auto& at = r.at_version.emplace_back();
      for (std::size_t k = 0; k < r.fields.size(); ++k)
        if (v >= r.fields[k].min_version && v < r.fields[k].max_version) at.push_back(static_cast<std::uint16_t>(k));
    }
    const auto id = static_cast<std::size_t>(r.id);
    table[id] = std::move(r);
  }
  return table;
}

}  // namespace

const MessageLayout* layout_of(int id) {
  static const auto* table = new std::vector<MessageLayout>(layouts_by_id());
  if (id < 0 || static_cast<std::size_t>(id) >= table->size()) return nullptr;
  const MessageLayout& l = (*table)[static_cast<std::size_t>(id)];
  return l.name ? &l : nullptr;
}

const RequestLayout* request_layout(Out id) {
  static const auto* table = new std::unordered_map<int, RequestLayout>(index_by_id(build_requests()));
  auto it = table->find(static_cast<int>(id));
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace zetrona::brokers::tws
