-- POSTs one relay-sized action_run event per request and prints a
-- machine-readable summary line at the end.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"action_run","repo":"bench/bench","branch":"main","workflow":"ci.yml",'
  .. '"status":"success","run_url":"http://127.0.0.1/bench/bench/actions/runs/1","title":"CI"}'

done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT rps=%.1f p50_us=%d p99_us=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), errors))
end
