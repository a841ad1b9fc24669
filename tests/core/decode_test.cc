#include <cmath>

#include <gtest/gtest.h>

#include "core/decode.h"
#include "test_util.h"

namespace zilk::core {
namespace decode_test {
namespace {

using zilk::testing::Mp;

// Each text departs from the writer's form in a permitted way: keys in another order, unknown keys
// with nested values, a struct given as an array, an optional step that is null or left out. In
// array form the position names the field, so [1,2.5,3,4,"WARMUP"] is id 1, value 2.5, step 3,
// epoch 4. The ids and steps go up to the largest their types hold, 65535 and UINT64_MAX.
TEST(JsonDecode, AcceptsEveryShapeTheRulesAllow) {
  struct Case { const char* text; Event want; };
  const Case cases[] = {
      {R"({"data":"EVAL","type":"PHASE_CHANGE"})", PhaseChange{Phase::Eval}},
      {R"({"type":"PHASE_CHANGE","data":"EVAL","extra":1})", PhaseChange{Phase::Eval}},
      {R"(["METRIC",{"id":1,"value":2,"step":3,"epoch":0,"phase":"TRAIN"}])",
       Metric{MetricId{1}, 2.0, 3, 0, Phase::Train}},
      {R"({"type":"METRIC","data":[1,2.5,3,4,"WARMUP"]})", Metric{MetricId{1}, 2.5, 3, 4, Phase::Warmup}},
      {R"({"type":"METRIC","data":{"phase":"TEST","epoch":4,"x":[1,{"y":null}],"step":3,"value":-1e-3,"id":65535}})",
       Metric{MetricId{65535}, -0.001, 3, 4, Phase::Test}},
      {R"({"type":"ALERT","data":{"severity":"INFO","message":"x"}})", Alert{{Severity::Info, "x", std::nullopt}}},
      {R"({"type":"ALERT","data":{"severity":"CRITICAL","message":"m","step":null}})",
       Alert{{Severity::Critical, "m", std::nullopt}}},
      {R"({"type":"ALERT","data":["WARNING","m",7]})", Alert{{Severity::Warning, "m", 7}}},
      {"  {\"type\":\"RUN_FINISHED\",\"data\":{\"duration_secs\":1,\"reason\":\"FAILED\"}} \n\t",
       RunFinished{1.0, FinishReason::Failed}},
      {R"({"type":"METRICS_REGISTERED","data":{"names":[[0,"lo\"ss"],[7,"é"]]}})",
       MetricsRegistered{{{MetricId{0}, "lo\"ss"}, {MetricId{7}, "é"}}}},
      {R"({"type":"CHECKPOINT","data":{"step":18446744073709551615,"path":"a/b"}})",
       Checkpoint{"a/b", UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = event_from_json(c.text);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(*e, c.want);
  }
}

TEST(JsonDecode, RunStartedKeepsConfigAsAnyValueWithSortedKeys) {
  auto e = event_from_json(
      R"({"type":"RUN_STARTED","data":{"run_id":"{2F1D0C7A-5B7E-4D2A-9C1E-0A6B2D3E4F50}","project":"p",)"
      R"("config":{"z":1,"a":[1.0,-2,"s"],"z":2},"start_time_secs":1700000000}})");
  ASSERT_TRUE(e) << e.error().to_string();
  // A reference into the event held by `e`, so `e` must stay alive and unchanged while `meta` is
  // used.
  const auto& meta = e->get_if<RunStarted>()->meta;
  // The id was given in braces and upper case; it is written back in lower case without braces.
  EXPECT_EQ(meta.run_id.to_string(), "2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50");
  // The key z came twice, with 1 and then 2: the later value stays. Keys come out sorted, and 1.0
  // remains a float while -2 remains an integer.
  EXPECT_EQ(to_json_compact(meta.config), R"({"a":[1.0,-2,"s"],"z":2})");
  EXPECT_EQ(meta.start_time_secs, 1700000000.0);
  EXPECT_TRUE(event_from_json(
      R"({"type":"RUN_STARTED","data":{"run_id":"2f1d0c7a5b7e4d2a9c1e0a6b2d3e4f50","project":"p","config":null,"start_time_secs":0.5}})"));
}

TEST(JsonDecode, RunStartedContextIsOptionalAndWrittenBackOnlyWhenPresent) {
  // The text stops with both objects still open. Adding "}}" completes an event without context,
  // and a tail such as ,"name":5}} adds one field before closing them.
  const std::string head =
      R"({"type":"RUN_STARTED","data":{"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p",)"
      R"("config":null,"start_time_secs":1.5)";
  // An old client's event reads and writes back byte for byte.
  auto plain = event_from_json(head + "}}");
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Comparing text works because `head` is already in the writer's form: its key order, a
  // lower-case id with hyphens, and 1.5 as the start time.
  EXPECT_EQ(to_json(*plain), head + "}}");
  const auto& bare = plain->get_if<RunStarted>()->meta;
  EXPECT_FALSE(bare.name);
  EXPECT_TRUE(bare.tags.empty());
  EXPECT_FALSE(bare.notes);
  EXPECT_FALSE(bare.alerts);

  const std::string full = head +
                           R"(,"name":"bs=64","tags":["a","ü"],"notes":"try\nit",)"
                           R"("alerts":{"grad_norm":null,"loss":{"z":6}}}})";
  auto e = event_from_json(full);
  ASSERT_TRUE(e) << e.error().to_string();
  const auto& meta = e->get_if<RunStarted>()->meta;
  EXPECT_EQ(meta.name, "bs=64");
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"a", "ü"}));
  EXPECT_EQ(meta.notes, "try\nit");
  ASSERT_TRUE(meta.alerts);
  EXPECT_EQ(to_json_compact(*meta.alerts), R"({"grad_norm":null,"loss":{"z":6}})");
  // Here too the keys stand in the writer's order, so the whole text must come back, with the 6 in
  // alerts still an integer and the null alert still present.
  EXPECT_EQ(to_json(*e), full);

  // Keys in another order come back in the writer's order; null name and
  // notes are absent.
  auto reordered = event_from_json(head + R"(,"notes":null,"tags":["x"],"name":null}})");
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  EXPECT_EQ(to_json(*reordered), head + R"(,"tags":["x"]}})");

  struct Case { std::string tail; const char* want; };
  // Each tail breaks one context field. The message must say both what stood there and what was
  // expected, also for elements inside tags and for thresholds nested two levels deep in alerts.
  const Case bad[] = {
      {R"(,"name":5}})", "invalid type: integer `5`, expected a string"},
      {R"(,"tags":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"(,"tags":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"(,"alerts":[]}})", "invalid type: sequence, expected a map"},
      {R"(,"alerts":{"loss":{"z":"6"}}}})", "invalid type: string \"6\", expected f64"},
      {R"(,"alerts":{"loss":{}}}})", "missing field `z`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.tail);
    auto r = event_from_json(head + c.tail);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find(c.want), std::string::npos) << r.error().detail();
  }
}

TEST(JsonDecode, RoundTripsWhatTheWriterWrites) {
  // Values that are easily damaged on the way: an id that occurs twice in one batch, where both
  // pairs must stay in order, a very small double, control characters that need escapes, and a
  // config of mixed number types.
  const Event events[] = {
      MetricsBatch{9, 2, Phase::Checkpoint, {{MetricId{3}, 1e-300}, {MetricId{3}, -7.25}}},
      Checkpoint{"line\nbreak\ttab\x01", 5},
      RunStarted{{Uuid::random_v4(), "proj", JsonValue::object_sorted({{"lr", 0.001}, {"n", -3}}), 1.25}},
  };
  // One reader takes all three events in turn, so nothing kept from one may show up in the next.
  JsonReader reader;
  for (const auto& e : events) {
    auto back = reader.read_event(to_json(e));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);
  }
}

TEST(JsonDecode, ErrorsNameTheProblemAndItsPosition) {
  // `want` is a piece of the message, so most cases can leave out the position, which depends on
  // where the parser stopped.
  struct Case { const char* text; const char* want; };
  // Columns count from 1. In the PHASE_CHANGE text followed by " x" the closing brace is column 37
  // and the x is column 39; in the CONFIG_PATCH text the broken literal tru begins at column 37. A
  // missing field is reported at column 1. A number of the right kind but out of range is an
  // invalid value, while 1.0 for an integer field is an invalid type.
  const Case cases[] = {
      {R"({"type":"PHASE_CHANGE"})", "missing field `data` at line 1 column 1"},
      {R"({"data":"EVAL"})", "missing field `type`"},
      {R"({"type":"NOPE","data":1})",
       "unknown variant `NOPE`, expected one of `METRIC`, `METRICS_BATCH`, `PHASE_CHANGE`, `CHECKPOINT`, "
       "`CONFIG_PATCH`, `ALERT`, `RUN_STARTED`, `METRICS_REGISTERED`, `RUN_FINISHED`"},
      {R"({"type":"PHASE_CHANGE","data":"eval"})", "unknown variant `eval`, expected one of `TRAIN`, `EVAL`"},
      {R"({"type":"PHASE_CHANGE","type":"PHASE_CHANGE","data":"EVAL"})", "duplicate field `type`"},
      {R"({"type":"METRIC","data":{"id":70000,"value":1,"step":1,"epoch":0,"phase":"TRAIN"}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"METRIC","data":{"id":1,"value":1,"step":-1,"epoch":0,"phase":"TRAIN"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"METRIC","data":{"id":1,"value":1,"step":1,"epoch":1.0,"phase":"TRAIN"}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"METRIC","data":{"id":1,"value":null,"step":1,"epoch":0,"phase":"TRAIN"}})",
       "invalid type: null, expected f64"},
      {R"({"type":"METRIC","data":{"id":1,"id":2,"value":1,"step":1,"epoch":0,"phase":"TRAIN"}})",
       "duplicate field `id`"},
      {R"({"type":"METRIC","data":{"value":1,"step":1,"epoch":0,"phase":"TRAIN"}})", "missing field `id`"},
      {R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[1]]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"("METRIC")", "invalid type: string \"METRIC\", expected adjacently tagged enum Event"},
      {R"({"type":"METRICS_BATCH","data":5})", "invalid type: integer `5`, expected struct variant Event::MetricsBatch"},
      {R"({"type":"PHASE_CHANGE","data":"EVAL"} x)", "trailing characters at line 1 column 39"},
      {R"({"type":"PHASE_CHANGE","data":"EVAL"}{})", "trailing characters"},
      {"{\"type\":\"PHASE_CHANGE\",\n \"data\":tru}", "at line 2 column"},
      {R"({"type":"CONFIG_PATCH","data":{"x": tru}})", "at line 1 column 37"},
      {R"({"type":"PHASE_CHANGE","data":)", "json error"},
      {"", "EOF while parsing a value"},
      {R"({"type":"RUN_STARTED","data":{"run_id":"nope","project":"p","config":1,"start_time_secs":1}})",
       "expected a UUID string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = event_from_json(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ZilkError::Kind::Json);
    EXPECT_NE(e.error().to_string().find(c.want), std::string::npos) << e.error().to_string();
    // The empty text is the one case from which no position is demanded.
    if (std::string_view(c.text).size() > 0) {
      EXPECT_NE(e.error().detail().find(" at line "), std::string::npos);
    }
  }
}

TEST(JsonDecode, NaNWrittenAsNullDoesNotReadBackUnlessTheReaderAsks) {
  MetricRecord r{1, 0, Phase::Train, {{"loss", std::nan("")}, {"lr", 0.1}}};
  const std::string line = to_json(r);
  // By default a null is no number, so a row with a NaN in it is refused as a whole rather than
  // read without that value.
  EXPECT_FALSE(metric_record_from_json(line));
  auto lenient = metric_record_from_json(line, {.null_as_nan = true});
  ASSERT_TRUE(lenient);
  // NaN is unequal even to itself, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(lenient->values.at("loss")));
  EXPECT_EQ(lenient->values.at("lr"), 0.1);
}

TEST(JsonDecode, EventFloatFieldsReadNullAsNaNOnlyWhenAsked) {
  const double nan = std::nan("");
  // One event for each place where an event holds a double. Minus infinity is written as null too,
  // so it comes back as NaN and its sign is lost.
  const std::vector<Event> events = {
      Event(Metric{MetricId{1}, nan, 3, 0, Phase::Train}),
      Event(MetricsBatch{4, 0, Phase::Eval, {{MetricId{0}, 0.5}, {MetricId{1}, -INFINITY}}}),
      Event(RunFinished{nan, FinishReason::Completed}),
  };
  for (const Event& e : events) {
    const std::string line = to_json(e);
    SCOPED_TRACE(line);
    // Makes sure that the writer did put a null into the line; otherwise the strict reading below
    // would fail for another reason or not at all.
    ASSERT_NE(line.find("null"), std::string::npos);
    auto strict = event_from_json(line);
    ASSERT_FALSE(strict);
    EXPECT_NE(strict.error().to_string().find("invalid type: null, expected f64"), std::string::npos);
    auto lenient = event_from_json(line, {.null_as_nan = true});
    ASSERT_TRUE(lenient) << lenient.error().to_string();
    // Text is compared instead of events because two events holding NaN would not be equal.
    EXPECT_EQ(to_json(*lenient), line);  // NaN goes out as null again
  }
  // The finite value beside the null one must keep its value and its place in the batch.
  auto batch = event_from_json(to_json(events[1]), {.null_as_nan = true});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->get_if<MetricsBatch>()->values[0].second, 0.5);
  EXPECT_TRUE(std::isnan(batch->get_if<MetricsBatch>()->values[1].second));
  // Other fields keep their rules: null is no step.
  EXPECT_FALSE(event_from_json(R"({"type":"METRIC","data":{"id":1,"value":1,"step":null,"epoch":0,"phase":"TRAIN"}})",
                               {.null_as_nan = true}));
}

TEST(JsonDecode, MetricRecordRepeatedNameKeepsLastValue) {
  auto r = metric_record_from_json(R"({"step":3,"epoch":1,"phase":"EVAL","values":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r) << r.error().to_string();
  // The name b came with 1 and then 3, so 3 stays. Names are written in sorted order, and the
  // integer 2 becomes 2.0 because values are doubles.
  EXPECT_EQ(to_json(*r), R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":2.0,"b":3.0}})");
  EXPECT_FALSE(metric_record_from_json(R"({"step":3,"phase":"EVAL","values":{}})"));
}

// ---------------------------------------------------------------------------

Result<Event> from_mp(const Mp& m) { return event_from_msgpack(m.bytes()); }

// A number reads the same whether it is the whole document or nested in
// one: -0 keeps its sign as a float, integers beyond 64 bits become floats,
// integers within them stay integers.
// One reader serves every metric row: the strict record of metrics files,
// the tailer's lenient row, with or without null as NaN. The compact fast
// path must never change an answer, so every case is read with it on and
// off and both must give the same row or the same error.
TEST(MetricRowDecode, OptionsAndFastPathGiveOneAnswer) {
  struct Case {
    const char* name;
    std::string line;
    MetricRowOptions opts;
    // Either the row written back by the writer, or a piece of the error.
    std::string want_row;
    std::string want_error;
  };
  const MetricRowOptions strict{};
  const MetricRowOptions nan{.null_as_nan = true};
  const MetricRowOptions tail{.null_as_nan = true, .lenient = true};
  const std::string compact = R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5,"b":null}})";
  const std::vector<Case> cases = {
      {"compact row, null refused", compact, strict, "", "invalid type: null, expected f64"},
      {"compact row, null as NaN", compact, nan, compact, ""},
      {"compact row, tailer", compact, tail, compact, ""},
      {"epoch and phase missing, strict", R"({"step":1,"values":{"x":2}})", nan, "",
       "missing field `epoch` at line 1 column 1"},
      {"epoch and phase missing, tailer", R"({"step":1,"values":{"x":2}})", tail,
       R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"x":2.0}})", ""},
      {"step missing, tailer", R"({"epoch":1,"values":{}})", tail, "", "missing field `step`"},
      {"values missing, tailer", R"({"step":1,"phase":"TEST"})", tail, "", "missing field `values`"},
      {"the lenient reading names the record too", R"("row")", tail, "", "invalid type: string \"row\", expected struct MetricRecord"},
      {"strict names the record", R"("row")", strict, "", "expected struct MetricRecord"},
      {"short array, tailer", R"([1,0,"TRAIN"])", tail, "", "invalid length 3, expected struct MetricRecord with 5 elements"},
      {"unknown phase, tailer", R"({"step":1,"phase":"train","values":{}})", tail, "",
       "unknown variant `train`, expected one of `TRAIN`, `EVAL`, `TEST`, `CHECKPOINT`, `WARMUP`"},
      {"repeated names keep their last value, in name order",
       R"({"step":2,"epoch":0,"phase":"TEST","values":{"c":1,"a":2,"c":3,"b":4,"a":5}})", strict,
       R"({"step":2,"epoch":0,"phase":"TEST","values":{"a":5.0,"b":4.0,"c":3.0}})", ""},
      {"compact row with its time", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":1767571200.123456})",
       strict, R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":1767571200.123456})", ""},
      {"a whole second", R"({"step":3,"epoch":1,"phase":"EVAL","values":{},"time":1767571200})", tail,
       R"({"step":3,"epoch":1,"phase":"EVAL","values":{},"time":1767571200.0})", ""},
      {"time first, tailer", R"({"time":7.5,"step":1,"values":{"x":2}})", tail,
       R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"x":2.0},"time":7.5})", ""},
      // A time that cannot be one leaves the row without a time, never unread.
      {"time as text", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":"noon"})", strict,
       R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5}})", ""},
      {"negative time", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":-1.5})", strict,
       R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5}})", ""},
      {"absurd time", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":1e300})", strict,
       R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5}})", ""},
      {"null time", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5},"time":null})", strict,
       R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":0.5}})", ""},
      {"a bad value still fails a timed row", R"({"step":3,"epoch":1,"phase":"EVAL","values":{"a":"x"},"time":5})",
       strict, "", "invalid type: string \"x\", expected f64"},
      {"unsorted compact-looking row", R"({"step":2,"epoch":0,"phase":"TEST","values":{"b":1.0,"a":2.0}})", strict,
       R"({"step":2,"epoch":0,"phase":"TEST","values":{"a":2.0,"b":1.0}})", ""},
  };
  JsonReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast path on" : "fast path off");
      MetricRowOptions opts = c.opts;
      opts.fast_path = fast;
      auto rec = reader.read_metric_record(c.line, opts);
      if (c.want_error.empty()) {
        ASSERT_TRUE(rec) << rec.error().to_string();
        EXPECT_EQ(to_json(*rec), c.want_row);
      } else {
        ASSERT_FALSE(rec) << to_json(*rec);
        EXPECT_NE(rec.error().to_string().find(c.want_error), std::string::npos) << rec.error().to_string();
      }
    }
  }
}

// A reader of names and steps only has numbers checked, not converted: the
// same lines read as rows, with the same steps, epochs, phases and names, and
// the same lines fail with the same error, numbers near or past the ends of
// a double's range included.
TEST(MetricRowDecode, CheckingNumbersWithoutConvertingChangesNoOutcome) {
  // The tested number is the second of two values, with a good number before it and the closing
  // braces after it, so a reader must find the right end of it to go on.
  const auto row = [](const std::string& value) {
    return R"({"step":7,"epoch":1,"phase":"TRAIN","values":{"a":1.5,"b":)" + value + "}}";
  };
  // The string is 38 nines; with "9." in front of it the number has 39 digits.
  const std::string digits40(38, '9');
  // The list runs from ordinary numbers to both ends of the double range, where 1e309 is too large
  // and 4.9e-324 is about the smallest, and on to very long digit strings. From "nul" to "1e+-2"
  // the texts are not valid JSON, and "true" is valid but no number. No outcome is written down:
  // the test asks that both readings agree.
  const std::vector<std::string> values = {
      "0.30000000000000004", "-2.5e-3", "1e99", "1E+99", "1e-99", "1e099", "1e308", "1e309", "-1e999",
      "1e-400", "4.9e-324", "2.4e-324", "0", "-0", "123456789012345678", "1234567890123456789",
      "18446744073709551616", "9." + digits40, "0." + std::string(38, '0') + "1", "0." + std::string(39, '0') + "1",
      digits40 + ".5e99", "1." + std::string(400, '0'), std::string(310, '9') + ".0", "null", "nul", "1.", ".5",
      "01", "1e", "-", "+1", "1e+-2", "true",
  };
  JsonReader reader;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    for (bool fast : {true, false}) {
      for (const MetricRowOptions base : {MetricRowOptions{}, MetricRowOptions{.null_as_nan = true}}) {
        MetricRowOptions opts = base;
        opts.fast_path = fast;
        const std::string line = row(value);  // the row's names point into it
        auto full = reader.read_metric_record(line, opts);
        // The second reading differs from the first in this option alone, so any difference in
        // outcome comes from leaving out the conversion.
        opts.convert_values = false;
        auto checked = reader.read_metric_row(line, opts);
        ASSERT_EQ(full.has_value(), checked.has_value()) << (full ? "" : full.error().to_string());
        if (!full) {
          EXPECT_EQ(checked.error().to_string(), full.error().to_string());
          continue;
        }
        // The first star opens the result and the second reaches the row view it refers to.
        const MetricRow& r = **checked;
        EXPECT_EQ(r.step, full->step);
        EXPECT_EQ(r.epoch, full->epoch);
        EXPECT_EQ(r.phase, full->phase);
        ASSERT_EQ(r.values.size(), full->values.size());
        size_t i = 0;
        // The record gives its values in name order and the line has a before b, so the names can
        // be compared one by one. The row's numbers are left alone, as they were not converted.
        for (const auto& [name, v] : full->values) EXPECT_EQ(r.values[i++].first, name);
      }
    }
  }
}

// The row view is filled in place: a row read after a longer one must not
// keep anything of it, whichever path read either.
TEST(MetricRowDecode, RowViewHoldsOnlyTheLatestRow) {
  JsonReader reader;
  const MetricRowOptions tail{.null_as_nan = true, .lenient = true};
  auto first = reader.read_metric_row(R"({"step":9,"epoch":4,"phase":"EVAL","values":{"a":1.0,"b":2.0}})", tail);
  ASSERT_TRUE(first);
  // This row has fewer values and lacks epoch and phase, so 4, EVAL or the name b would show if
  // anything of the first row were left. Its key order and its integer value keep it out of the
  // writer's form, and it needs the lenient option because epoch is missing.
  auto second = reader.read_metric_row(R"({"values":{"c":3},"step":10})", tail);
  ASSERT_TRUE(second) << second.error().to_string();
  const MetricRow& row = **second;
  EXPECT_EQ(row.step, 10u);
  EXPECT_EQ(row.epoch, 0u);
  EXPECT_EQ(row.phase, Phase::Train);
  ASSERT_EQ(row.values.size(), 1u);
  EXPECT_EQ(row.values[0].first, "c");
  EXPECT_EQ(row.values[0].second, 3.0);
}

// A reader compares each row's keys with the last row's as bytes. The
// rows it reads that way must be the general decoder's, and two rows get
// the same names id only when their names are the same: rows whose names
// change anywhere (an added or dropped name, one byte of a long name, an
// escape, an order broken after the first names) included.
TEST(MetricRowDecode, RowsShareANamesIdExactlyWhenTheirNamesAreTheSame) {
  // The two names have 33 bytes each and differ in the last one, so a comparison that stops after
  // 16 or 32 bytes would take them for the same.
  const std::string long_a = "a_metric_name_longer_than_sixteen";
  const std::string long_b = "a_metric_name_longer_than_sixteeN";
  auto line = [](int step, const std::string& values) {
    return R"({"step":)" + std::to_string(step) + R"(,"epoch":0,"phase":"TRAIN","values":{)" + values + "}}";
  };
  // The order matters, as each row is compared with the one before it. Steps 0 and 1 share their
  // names, 2 adds one, 3 drops it, 4 changes one byte, 8 repeats a name, 16 is unsorted and 18 has
  // no values. Step 11 is cut at 60 bytes, inside the name "loss", and step 20 has a semicolon for
  // a colon, so neither is valid JSON.
  const std::vector<std::string> lines = {
      line(0, R"("acc":1.5,"loss":2.25)"),
      line(1, R"("acc":0.30000000000000004,"loss":-1e-7)"),
      line(2, R"("acc":1.5,"loss":2.25,"lr":0.001)"),
      line(3, R"("acc":1.5,"loss":2.25)"),
      line(4, R"("acc":1.5,"lost":2.25)"),
      line(5, R"("acc":1.5,"loss":2.25)"),
      line(6, R"("acc":1.5)"),
      line(7, R"("acc":1.5,"loss":2.25)"),
      line(8, R"("acc":1.5,"acc":2.5)"),
      line(9, R"("acc":1.5,"loss":2.25)"),
      line(10, R"("acc":1.5,"loss":2.25)"),
      line(11, R"("acc":1.5,"loss":2.25)").substr(0, 60),
      line(12, R"("acc":1.5,"loss":2.25)"),
      line(13, "\"" + long_a + R"(":1.0,"zz":2.0)"),
      line(14, "\"" + long_a + R"(":3.0,"zz":4.0)"),
      line(15, "\"" + long_b + R"(":3.0,"zz":4.0)"),
      line(16, R"("b":1.0,"a":2.0)"),
      line(17, R"("a":1.0,"b":2.0)"),
      line(18, ""),
      line(19, R"("a":1.0,"b":2.0)"),
      line(20, R"("a";1.0,"b":2.0)"),
      line(21, R"("a":1.0,"b":2.0,"loss":2.25,"zz":1.0)"),
      line(22, R"("a":1.0,"b":2.0,"lost":2.25,"zz":1.0)"),
  };
  // `fast` goes through the lines with its memory of the last names, while `reference` reads each
  // with the fast path off and so gives the answer to compare with.
  JsonReader fast;
  JsonReader reference;
  const MetricRowOptions opts{.null_as_nan = true};
  std::vector<std::pair<uint64_t, std::vector<std::string>>> seen;
  for (const std::string& text : lines) {
    SCOPED_TRACE(text);
    auto got = fast.read_metric_record(text, opts);
    auto want = reference.read_metric_record(text, MetricRowOptions{.null_as_nan = true, .fast_path = false});
    ASSERT_EQ(got.has_value(), want.has_value());
    // A line that both refuse adds nothing to `seen`, so from there on an index in `seen` is
    // smaller than the row's step.
    if (!got) continue;
    EXPECT_EQ(to_json(*got), to_json(*want));
    auto row = fast.read_metric_row(text, opts);  // the same line again, for its view
    ASSERT_TRUE(row);
    std::vector<std::string> names;
    // The names are copied into strings because the view is filled anew by the next read.
    for (const auto& [name, v] : (*row)->values) names.emplace_back(name);
    seen.emplace_back((*row)->names_id, names);
  }
  // All pairs are compared, not just neighbours, so an id may not turn up again later for other
  // names. Rows with id 0 are left out. The reverse is not asked for: steps 0 and 3 have the same
  // names but may have different ids.
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = 0; j < seen.size(); ++j)
      if (seen[i].first != 0 && seen[i].first == seen[j].first) {
        EXPECT_EQ(seen[i].second, seen[j].second) << i << " " << j;
      }
  // Rows in the writer's form, after one with the same names, share its id.
  EXPECT_NE(seen[0].first, 0u);
  EXPECT_EQ(seen[1].first, seen[0].first);
  EXPECT_NE(seen[2].first, seen[1].first);
  // Steps 0 to 10 fill indexes 0 to 10, step 12 takes index 11, and so step 13 has index 12.
  const size_t long_first = 12;  // the rows from step 13 (step 11, cut short, did not read)
  EXPECT_EQ(seen[long_first].second[0], long_a);
  EXPECT_EQ(seen[long_first + 1].first, seen[long_first].first);
  EXPECT_NE(seen[long_first + 2].first, seen[long_first + 1].first);
  // The last two rows are steps 21 and 22, which agree in a and b and differ in one byte of the
  // third name.
  EXPECT_NE(seen.back().first, seen[seen.size() - 2].first);
}

// Every value of each enumeration goes out under its wire name and comes
// back from it, by both decoders; names are exact and case-sensitive.
TEST(WireNames, EveryValueRoundTripsThroughBothEncodings) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    // The index serves both as the enum's number and as the place in the name table, so the table
    // must list the names in the order of the enum's values.
    const auto p = static_cast<Phase>(i);
    SCOPED_TRACE(kPhaseNames[i]);
    EXPECT_EQ(from_wire_name<Phase>(wire_name(p)), p);
    EXPECT_EQ(*event_from_json(to_json(Event(PhaseChange{p}))), Event(PhaseChange{p}));
    Mp m;
    // The tag goes by name but the phase by its index, so this also ties the numbers used in
    // MessagePack to the enum's order.
    m.map(2).str("type").str("PHASE_CHANGE").str("data").uint(i);
    EXPECT_EQ(*event_from_msgpack(m.bytes()), Event(PhaseChange{p}));
  }
  for (size_t i = 0; i < kSeverityNames.size(); ++i) {
    const auto s = static_cast<Severity>(i);
    SCOPED_TRACE(kSeverityNames[i]);
    EXPECT_EQ(from_wire_name<Severity>(wire_name(s)), s);
    const Event e = Alert{{s, "m", 1}};
    EXPECT_EQ(*event_from_json(to_json(e)), e);
  }
  for (size_t i = 0; i < kFinishReasonNames.size(); ++i) {
    const auto r = static_cast<FinishReason>(i);
    SCOPED_TRACE(kFinishReasonNames[i]);
    EXPECT_EQ(from_wire_name<FinishReason>(wire_name(r)), r);
    const Event e = RunFinished{1.5, r};
    EXPECT_EQ(*event_from_json(to_json(e)), e);
  }
  EXPECT_EQ(from_wire_name<Phase>("train"), std::nullopt);
  EXPECT_EQ(from_wire_name<Severity>("WARNING "), std::nullopt);
  EXPECT_EQ(from_wire_name<FinishReason>(""), std::nullopt);
}

TEST(JsonDecode, NumberAtTheRootReadsLikeANestedOne) {
  // The pairs around the 64-bit limits matter most: 18446744073709551615 still fits an unsigned
  // integer and the next number does not; -9223372036854775808 fits a signed one and the number
  // below it does not.
  const char* numbers[] = {"-0", "0", "-5", "7", "18446744073709551615", "18446744073709551616",
                           "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
                           "-123456789012345678901234567890", "1.5", "-0.0", "1e3"};
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    auto root = json_value_from_text(n);
    auto nested = json_value_from_text(std::string("[") + n + "]");
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
    const JsonValue& inner = nested->as_array().at(0);
    EXPECT_EQ(to_json_compact(*root), to_json_compact(inner));
    EXPECT_EQ(root->is_double(), inner.is_double());
    if (root->is_double()) {
      // Since -0.0 equals 0.0, comparing the two values would not show a lost sign.
      EXPECT_EQ(std::signbit(root->as_double()), std::signbit(inner.as_double()));
    }
    auto spaced = json_value_from_text(std::string(" ") + n + " \n");
    ASSERT_TRUE(spaced.has_value()) << spaced.error().to_string();
    EXPECT_EQ(to_json_compact(*spaced), to_json_compact(inner));
  }
  // Floats of more than 19 significant digits convert exactly, at the root
  // and nested alike (the parser's own number of them read as 0).
  const std::pair<const char*, double> long_floats[] = {
      {"1111111111111111111.7", 1111111111111111111.7},
      {"0.12345678901234567891", 0.12345678901234567891},
      {"-111111111111111111111111111111111111111111.7e-3", -111111111111111111111111111111111111111111.7e-3},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000001", 1e-72},
  };
  for (const auto& [text, want] : long_floats) {
    SCOPED_TRACE(text);
    auto root = json_value_from_text(text);
    auto nested = json_value_from_text(std::string("{\"x\":[") + text + "]}");
    ASSERT_TRUE(root.has_value() && nested.has_value());
    EXPECT_EQ(root->as_double(), want);
    EXPECT_EQ(nested->find("x")->as_array().at(0).as_double(), want);
  }
  // The last two begin with an integer too large for 64 bits. Such a number is read as a float,
  // and that way must refuse what follows the number as well.
  for (const char* bad : {"01", "-", "1.", "1e", "-01", "1 2", "18446744073709551616 x", "18446744073709551616x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json_value_from_text(bad).has_value());
    EXPECT_FALSE(json_value_from_text(std::string("[") + bad + "]").has_value());
  }
}

TEST(MsgpackDecode, AcceptsIndexesIntegerKeysAndBytes) {
  // {0: 2, 1: 1}: tag by index 2 (PHASE_CHANGE), phase by index 1 (EVAL).
  EXPECT_EQ(*event_from_msgpack(std::string("\x82\x00\x02\x01\x01", 5)), Event(PhaseChange{Phase::Eval}));

  // The names and the tag are given as bytes instead of strings. The fields go by index: 0 is id
  // 4, 1 is value -3, 2 is step 7, 3 is epoch 1 and 4 is the phase. The integer -3 is accepted for
  // a double.
  Mp bin_tag;
  bin_tag.map(2).bin("type").bin("METRIC").str("data").map(5);
  bin_tag.uint(0).uint(4).uint(1).sint(-3).uint(2).uint(7).uint(3).uint(1).uint(4).str("EVAL");
  auto e = from_mp(bin_tag);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(*e, Event(Metric{MetricId{4}, -3.0, 7, 1, Phase::Eval}));

  // Both levels as arrays: tag 1 is METRICS_BATCH, followed by step 5, epoch 0, phase 0 (TRAIN)
  // and a list with one pair.
  Mp arr;
  arr.array(2).uint(1).array(4).uint(5).uint(0).uint(0).array(1).array(2).uint(2).dbl(0.5);
  // Bytes after a complete MessagePack document are ignored, whereas the JSON reader refuses
  // trailing characters.
  arr.raw("garbage after the document");
  e = from_mp(arr);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(*e, Event(MetricsBatch{5, 0, Phase::Train, {{MetricId{2}, 0.5}}}));
}

// Builds a RUN_STARTED event with its content before or after the tag. The callback must write
// exactly one value, the run id, since the map's count of four entries is fixed in advance.
Mp run_started(bool content_first, const std::function<void(Mp&)>& run_id) {
  Mp m;
  m.map(2);
  auto content = [&] {
    m.str("data").map(4).str("run_id");
    run_id(m);
    m.str("project").str("p").str("config").map(1).str("k").array(2).nil().boolean(true);
    m.str("start_time_secs").uint(7);
  };
  if (content_first) content();
  m.str("type").str("RUN_STARTED");
  if (!content_first) content();
  return m;
}

TEST(MsgpackDecode, RunStartedContextByNameAndByPosition) {
  const std::string id(16, '\x11');
  Mp named;
  // The map has seven entries, with notes left out, so notes must read as absent.
  named.map(2).str("type").str("RUN_STARTED").str("data").map(7);
  named.str("run_id").bin(id).str("project").str("p").str("config").nil().str("start_time_secs").dbl(2.5);
  named.str("name").str("n").str("tags").array(2).str("a").str("b");
  named.str("alerts").map(1).str("loss").map(1).str("z").uint(6);
  auto e = from_mp(named);
  ASSERT_TRUE(e) << e.error().to_string();
  const auto& meta = e->get_if<RunStarted>()->meta;
  EXPECT_EQ(meta.name, "n");
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(meta.notes);
  EXPECT_EQ(to_json_compact(*meta.alerts), R"({"loss":{"z":6}})");

  Mp positional;
  // Tag 6 is RUN_STARTED. The seven values are run id, project, config, start time, name, tags and
  // notes; alerts would be the eighth and may be missing at the end.
  positional.array(2).uint(6).array(7).bin(id).str("p").nil().dbl(2.5).str("n").array(0).str("why");
  auto p = from_mp(positional);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->get_if<RunStarted>()->meta.name, "n");
  EXPECT_EQ(p->get_if<RunStarted>()->meta.notes, "why");

  Mp bad;
  // The nil holds the place of the name, so that the 3 falls on tags, where a list is needed.
  bad.array(2).uint(6).array(6).bin(id).str("p").nil().dbl(2.5).nil().uint(3);
  auto b = from_mp(bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().detail().find("expected a sequence"), std::string::npos) << b.error().detail();
}

TEST(MsgpackDecode, RunIdIsBinUnlessContentCameBeforeTag) {
  const std::string bytes(16, '\x11');
  const std::string text = "11111111-1111-1111-1111-111111111111";
  auto bin = from_mp(run_started(false, [&](Mp& m) { m.bin(bytes); }));
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ(bin->get_if<RunStarted>()->meta.run_id.to_string(), text);
  EXPECT_EQ(to_json_compact(bin->get_if<RunStarted>()->meta.config), R"({"k":[null,true]})");

  // With the tag first the run id is decoded directly and must be bytes; the text form of the same
  // id is refused.
  auto str = from_mp(run_started(false, [&](Mp& m) { m.str(text); }));
  ASSERT_FALSE(str);
  EXPECT_NE(str.error().detail().find("invalid type: string"), std::string::npos) << str.error().detail();

  // With the content first the decoder does not yet know the type when it meets the run id. Text,
  // 16 bytes and an array of 16 integers are then all accepted and give the same id.
  for (auto writer : std::vector<std::function<void(Mp&)>>{
           [&](Mp& m) { m.str(text); }, [&](Mp& m) { m.bin(bytes); },
           [&](Mp& m) { m.array(16); for (int i = 0; i < 16; ++i) m.uint(0x11); }}) {
    auto held = from_mp(run_started(true, writer));
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(held->get_if<RunStarted>()->meta.run_id.to_string(), text);
  }
  // Three bytes do not make a run id, which needs 16.
  auto short_bin = from_mp(run_started(false, [&](Mp& m) { m.bin("abc"); }));
  EXPECT_FALSE(short_bin);
}

TEST(MsgpackDecode, RejectsBadDocumentsWithTheirMessages) {
  struct Case { std::string bytes; const char* want; };
  Mp index9, phase9, missing, dup, bin_config, deep, deep_ok;
  index9.map(2).uint(0).uint(13).uint(1).uint(0);
  phase9.map(2).uint(0).uint(2).uint(1).uint(5);
  missing.map(1).str("type").str("PHASE_CHANGE");
  dup.map(3).uint(0).uint(2).str("type").uint(2).uint(1).uint(1);
  bin_config.map(2).str("type").str("CONFIG_PATCH").str("data").bin("x");
  deep.map(2).str("type").str("CONFIG_PATCH").str("data");
  for (int i = 0; i < 1100; ++i) deep.array(1);
  deep.nil();
  const Case cases[] = {
      {index9.bytes(), "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {phase9.bytes(), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {missing.bytes(), "missing field `data`"},
      {dup.bytes(), "duplicate field `type`"},
      {bin_config.bytes(), "invalid type: byte array"},
      {deep.bytes(), "recursion limit exceeded"},
      {std::string(), "unexpected end"},
      {std::string("\x82\x00\x02", 3), "unexpected end"},
      {std::string("\xdf\xff\xff\xff\xff", 5), "unexpected end"},  // map32 claiming 4 billion entries
      {std::string("\xc1", 1), "invalid MessagePack marker"},
      {std::string("\x92\xa3\xff\xfe\xfd\x00", 6), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto e = event_from_msgpack(c.bytes);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().detail().find(c.want), std::string::npos) << e.error().detail();
  }
  // 1024 levels of nesting are still fine.
  deep_ok.map(2).str("type").str("CONFIG_PATCH").str("data");
  for (int i = 0; i < 1022; ++i) deep_ok.array(1);
  deep_ok.nil();
  EXPECT_TRUE(from_mp(deep_ok));
}

}  // namespace
}  // namespace decode_test
}  // namespace zilk::core

namespace zilk::core {
namespace decode_test {
namespace {

// An event's time: the optional "time" of the envelope, in any position and
// form the rules allow, written back as the line's last key.
TEST(EventTime, ReadFromEveryFormAndWrittenLast) {
  struct Case {
    const char* name;
    std::string bytes;
    bool msgpack;
    std::optional<double> want;
  };
  Mp by_name, by_key, as_array, before, batch, untimed_batch, text_time;
  by_name.map(3).str("type").str("PHASE_CHANGE").str("data").str("EVAL").str("time").dbl(1767571200.123456);
  by_key.map(3).uint(2).dbl(1767571200.5).uint(0).uint(2).uint(1).str("EVAL");
  as_array.array(3).str("PHASE_CHANGE").str("EVAL").uint(1767571200);
  before.map(3).str("time").dbl(3.25).str("type").str("PHASE_CHANGE").str("data").str("EVAL");
  text_time.map(3).str("type").str("PHASE_CHANGE").str("data").str("EVAL").str("time").str("now");
  const std::vector<Case> cases = {
      {"json, last", R"({"type":"PHASE_CHANGE","data":"EVAL","time":1767571200.123456})", false, 1767571200.123456},
      {"json, first", R"({"time":12,"type":"PHASE_CHANGE","data":"EVAL"})", false, 12.0},
      {"json, none", R"({"type":"PHASE_CHANGE","data":"EVAL"})", false, std::nullopt},
      {"json, null", R"({"type":"PHASE_CHANGE","data":"EVAL","time":null})", false, std::nullopt},
      {"json, negative", R"({"type":"PHASE_CHANGE","data":"EVAL","time":-3})", false, std::nullopt},
      {"json, 2^53", R"({"type":"PHASE_CHANGE","data":"EVAL","time":9007199254740992})", false, std::nullopt},
      {"json, text", R"({"type":"PHASE_CHANGE","data":"EVAL","time":"now"})", false, std::nullopt},
      {"json, array of three", R"(["PHASE_CHANGE","EVAL",4.5])", false, 4.5},
      {"msgpack, by name", by_name.bytes(), true, 1767571200.123456},
      {"msgpack, key 2", by_key.bytes(), true, 1767571200.5},
      {"msgpack, array of three", as_array.bytes(), true, 1767571200.0},
      {"msgpack, before the tag", before.bytes(), true, 3.25},
      {"msgpack, text", text_time.bytes(), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.msgpack ? event_from_msgpack(c.bytes) : event_from_json(c.bytes);
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_TRUE(e->is<PhaseChange>());
    EXPECT_EQ(e->time(), c.want);
    // Written back with the time last, and read back the same.
    const std::string line = to_json(*e);
    std::string want = R"({"type":"PHASE_CHANGE","data":"EVAL")";
    if (c.want) {
      want += R"(,"time":)";
      append_json_number(want, *c.want);
    }
    EXPECT_EQ(line, want + "}");
    auto back = event_from_json(line);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *e);
  }
  // Every kind of event carries it.
  Event checkpoint(Checkpoint{"a.pt", 3});
  checkpoint.set_time(0.5);
  EXPECT_EQ(to_json(checkpoint), R"({"type":"CHECKPOINT","data":{"path":"a.pt","step":3},"time":0.5})");
  Event batch_event(MetricsBatch{1, 0, Phase::Train, {{MetricId{0}, 2.0}}});
  batch_event.set_time(1767571200.25);
  EXPECT_EQ(to_json(batch_event),
            R"({"type":"METRICS_BATCH","data":{"step":1,"epoch":0,"phase":"TRAIN","values":[[0,2.0]]},"time":1767571200.25})");
  EXPECT_EQ(*event_from_json(to_json(batch_event)), batch_event);
}

// The batch the Python client sends (time after the content) reads the same
// through the direct reader and the general one, cut anywhere; an engine
// before times took it through the general reader, which skips the key.
TEST(EventTime, TimedBatchFramesAgreeWithTheGeneralRules) {
  const std::string timed = zilk::testing::timed_batch_msg(9, {{0, 0.5}, {3, -1.0}}, 1767571200.000001);
  auto e = event_from_msgpack(timed);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->time(), 1767571200.000001);
  EXPECT_EQ(*e->get_if<MetricsBatch>(), (MetricsBatch{9, 0, Phase::Train, {{MetricId{0}, 0.5}, {MetricId{3}, -1.0}}}));
  for (size_t cut = 0; cut <= timed.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto fast = event_from_msgpack(timed.substr(0, cut));
    auto general = event_from_msgpack(timed.substr(0, cut), {.fast_path = false});
    ASSERT_EQ(fast.has_value(), general.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *general);
    }
  }
  Mp other_key;  // a third key that is not the time: the general rules skip it
  other_key.map(3).str("type").str("METRICS_BATCH").str("data").map(4);
  other_key.str("step").uint(1).str("epoch").uint(0).str("phase").str("TRAIN").str("values").array(0);
  other_key.str("note").str("x");
  auto o = event_from_msgpack(other_key.bytes());
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->time(), std::nullopt);
  EXPECT_EQ(*o, *event_from_msgpack(other_key.bytes(), {.fast_path = false}));
}

TEST(MsgpackDecode, CommonBatchShapeAgreesWithTheGeneralRules) {
  const std::string typical = zilk::testing::batch_msg(70000, {{0, 0.5}, {65535, -2.0}});
  auto e = event_from_msgpack(typical);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(*e, Event(MetricsBatch{70000, 0, Phase::Train, {{MetricId{0}, 0.5}, {MetricId{65535}, -2.0}}}));
  EXPECT_EQ(*event_from_msgpack(typical, {.fast_path = false}), *e);

  Mp dup;  // same shape but "step" twice: must still be refused
  dup.map(2).str("type").str("METRICS_BATCH").str("data").map(4);
  dup.str("step").uint(1).str("step").uint(2).str("phase").str("TRAIN").str("values").array(0);
  auto d = event_from_msgpack(dup.bytes());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().detail().find("duplicate field `step`"), std::string::npos);

  Mp big_id;
  big_id.map(2).str("type").str("METRICS_BATCH").str("data").map(4);
  big_id.str("step").uint(1).str("epoch").uint(0).str("phase").str("TRAIN").str("values").array(1).array(2).uint(70000).dbl(1);
  auto b = event_from_msgpack(big_id.bytes());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().detail().find("invalid value: integer `70000`, expected u16"), std::string::npos);

  // Pairs of every encoding the direct reader meets (one-byte ids with
  // 8-byte values, its quick case, beside wider ids and other numbers), and
  // every cut of the frame: both ways agree on the event or on failing.
  Mp mixed;
  mixed.map(2).str("type").str("METRICS_BATCH").str("data").map(4);
  mixed.str("step").uint(3).str("epoch").uint(1).str("phase").str("EVAL").str("values").array(6);
  mixed.array(2).uint(0).dbl(0.30000000000000004).array(2).uint(127).dbl(-1e-300);
  mixed.array(2).uint(128).dbl(2.5).array(2).uint(7).uint(9).array(2).uint(65535).dbl(1e300);
  mixed.array(2).uint(1).dbl(-0.0);
  const std::string whole = mixed.bytes();
  auto all = event_from_msgpack(whole);
  ASSERT_TRUE(all) << all.error().to_string();
  const auto& values = all->get_if<MetricsBatch>()->values;
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], std::make_pair(MetricId{0}, 0.30000000000000004));
  EXPECT_EQ(values[1], std::make_pair(MetricId{127}, -1e-300));
  EXPECT_TRUE(std::signbit(values[5].second));
  auto agree = [](const std::string& bytes) {
    auto fast = event_from_msgpack(bytes);
    auto general = event_from_msgpack(bytes, {.fast_path = false});
    ASSERT_EQ(fast.has_value(), general.has_value());
    if (fast) EXPECT_EQ(*fast, *general);
    else EXPECT_EQ(fast.error().to_string(), general.error().to_string());
  };
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    agree(whole.substr(0, cut));
  }
  // Each byte of each name the direct reader compares, changed: a name of
  // the same length that differs anywhere is not taken for the right one.
  for (const std::string name : {"type", "METRICS_BATCH", "data", "step", "epoch", "phase", "values"}) {
    for (size_t at = 0; at < name.size(); ++at) {
      for (const char by : {'\x01', '\x20', '\x80'}) {
        std::string near = name;
        near[at] = static_cast<char>(near[at] ^ by);
        SCOPED_TRACE(near);
        Mp m;
        auto key = [&](const char* k) { return std::string(k) == name ? near : std::string(k); };
        m.map(2).str(key("type")).str(key("METRICS_BATCH")).str(key("data")).map(4);
        m.str(key("step")).uint(3).str(key("epoch")).uint(1).str(key("phase")).str("EVAL").str(key("values"));
        m.array(1).array(2).uint(0).dbl(0.5);
        agree(m.bytes());
        EXPECT_FALSE(event_from_msgpack(m.bytes()));
      }
    }
  }
}

}  // namespace
}  // namespace decode_test
}  // namespace zilk::core
