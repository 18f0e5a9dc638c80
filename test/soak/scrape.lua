-- wrk script of the soak: scrapes /metrics at a bounded rate (SOAK_DELAY_MS
-- between requests on a connection), with gzip when SOAK_GZIP=1, and counts
-- answers that are not 200 or not compressed as asked. done() prints one
-- line of name=value pairs.
local gzip = os.getenv("SOAK_GZIP") == "1"
local pause = tonumber(os.getenv("SOAK_DELAY_MS") or "10")
local threads = {}

wrk.method = "GET"
wrk.path = "/metrics"
if gzip then wrk.headers["Accept-Encoding"] = "gzip" end

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

function delay()
  return pause
end

function response(status, headers, body)
  if status ~= 200 or (gzip and headers["Content-Encoding"] ~= "gzip") or (not gzip and headers["Content-Encoding"]) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total_bad = 0
  for _, t in ipairs(threads) do total_bad = total_bad + t:get("bad") end
  local e = summary.errors
  io.write(string.format(
    "requests=%d bad=%d connect=%d read=%d write=%d status=%d timeout=%d max_latency_us=%d p99_latency_us=%d\n",
    summary.requests, total_bad, e.connect, e.read, e.write, e.status, e.timeout, latency.max,
    latency:percentile(99)))
end
