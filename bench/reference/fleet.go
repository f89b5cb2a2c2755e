// The fleet benchmark's drivers: one comment through the relay timed until a
// slot's WAKEUP log has its hand-off (with the phases of a slot started for
// it), and many joined slots refreshing their joins at a set rate.

package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

// ---- one comment, until its hand-off ----

// runFleetJoin sends one signed "/claude" comment to the relay and follows
// the files that mark its way: the pod's start (a line of Unix nanoseconds
// written by the pod's wrapper), the dispatcher's log line saying the slot
// joined, and the slot's WAKEUP log line of the hand-off. The files exist
// before it starts; without -started it times the hand-off only.
func runFleetJoin(args []string) {
	fs := flag.NewFlagSet("fleetjoin", flag.ExitOnError)
	relay := fs.String("relay", "", "relay base URL")
	issue := fs.Int("issue", 1, "issue number (the fake forge reads it back from the comment ID)")
	started := fs.String("started", "", "file the pod's wrapper appends its start time (ns) to")
	dispLog := fs.String("dispatcher-log", "", "the dispatcher's log")
	joined := fs.String("joined", "", "the dispatcher's log line that says the slot joined")
	wakeup := fs.String("wakeup", "", "the slot's WAKEUP log")
	timeout := fs.Duration("timeout", 120*time.Second, "how long to wait for each step")
	fs.Parse(args)
	secret := os.Getenv("TOLVEX_RELAY_SECRET")
	if *relay == "" || *wakeup == "" || secret == "" {
		fmt.Fprintln(os.Stderr, "fleetjoin: -relay, -wakeup and TOLVEX_RELAY_SECRET are required")
		os.Exit(2)
	}
	die := func(format string, a ...any) {
		fmt.Fprintf(os.Stderr, "fleetjoin: "+format+"\n", a...)
		os.Exit(1)
	}
	follow := func(path string) *logFollower {
		l, err := followLog(path)
		if err != nil {
			die("%v", err)
		}
		return l
	}
	var startF, joinF *logFollower
	if *started != "" {
		startF, joinF = follow(*started), follow(*dispLog)
	}
	wakeF := follow(*wakeup)
	// until returns when a line containing want appears, and the line.
	until := func(l *logFollower, want, what string, deadline time.Time) (time.Time, string) {
		for {
			line, ok := l.next(deadline)
			if !ok {
				die("no %s within %v", what, *timeout)
			}
			if strings.Contains(line, want) {
				return time.Now(), line
			}
		}
	}

	id := burstCommentID(*issue)
	body := fmt.Sprintf(`{"action":"created","issue":{"number":%d,"title":"Issue %d"},`+
		`"comment":{"id":%d,"body":"/claude run the benchmark","user":{"login":"alice"}},`+
		`"repository":{"full_name":"bench/bench"}}`, *issue, *issue, id)
	req := signedWebhook(*relay, secret, "issue_comment", fmt.Sprintf("fleet-%d-%d", *issue, time.Now().UnixNano()), body)
	client := &http.Client{Timeout: 30 * time.Second}
	t0 := time.Now()
	resp, err := client.Do(req)
	if err != nil {
		die("webhook: %v", err)
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	if resp.StatusCode != http.StatusAccepted {
		die("webhook: relay answered %s", resp.Status)
	}
	deadline := t0.Add(*timeout)
	ms := func(a, b time.Time) float64 { return float64(b.Sub(a).Microseconds()) / 1000 }
	if startF == nil {
		tDispatch, _ := until(wakeF, `"event":"dispatch"`, "hand-off in "+*wakeup, deadline)
		fmt.Printf("fleetjoin total_ms %.1f\n", ms(t0, tDispatch))
		return
	}
	_, line := until(startF, "", "pod start in "+*started, deadline)
	ns, err := strconv.ParseInt(strings.TrimSpace(line), 10, 64)
	if err != nil {
		die("pod start: %q is not a time in ns", line)
	}
	tStart := time.Unix(0, ns)
	tJoined, _ := until(joinF, *joined, "join in "+*dispLog, deadline)
	tDispatch, _ := until(wakeF, `"event":"dispatch"`, "hand-off in "+*wakeup, deadline)
	fmt.Printf("fleetjoin start_ms %.1f joined_ms %.1f dispatch_ms %.1f total_ms %.1f\n",
		ms(t0, tStart), ms(tStart, tJoined), ms(tJoined, tDispatch), ms(t0, tDispatch))
}

// ---- joined slots refreshing ----

// slotToken is a slot's token: HKDF-SHA256 of the service token, empty
// salt, info "tolvex slot NAME", 32 bytes, in hex. One block of expansion
// covers 32 bytes.
func slotToken(serviceToken, slot string) string {
	extract := hmac.New(sha256.New, make([]byte, sha256.Size))
	extract.Write([]byte(serviceToken))
	expand := hmac.New(sha256.New, extract.Sum(nil))
	expand.Write([]byte("tolvex slot " + slot))
	expand.Write([]byte{1})
	return hex.EncodeToString(expand.Sum(nil))
}

// runJoins joins N slots (PREFIX-0 ...) to a dispatcher with their own
// tokens, then has each refresh its join once per -every, spread evenly, for
// -duration, each refresh on a new connection as a listener's once-a-minute
// refresh would be. The dispatcher's CPU time (-pid) is read just before
// and after the refreshes.
func runJoins(args []string) {
	fs := flag.NewFlagSet("joins", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	prefix := fs.String("prefix", "bench-slot", "slot names: PREFIX-0, PREFIX-1, ...")
	n := fs.Int("n", 100, "slots")
	base := fs.String("url", "", "the base URL every slot joins with")
	every := fs.Duration("every", time.Second, "how often each slot refreshes")
	duration := fs.Duration("duration", 20*time.Second, "how long the refreshes go on")
	pid := fs.Int("pid", 0, "the dispatcher's process ID")
	hz := fs.Int("hz", 100, "clock ticks per second")
	fs.Parse(args)
	service := os.Getenv("TOLVEX_SERVICE_TOKEN")
	if *disp == "" || *base == "" || *pid == 0 || service == "" {
		fmt.Fprintln(os.Stderr, "joins: -dispatcher, -url, -pid and TOLVEX_SERVICE_TOKEN are required")
		os.Exit(2)
	}
	client := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 10 * time.Second}
	names := make([]string, *n)
	tokens := make([]string, *n)
	for i := range names {
		names[i] = fmt.Sprintf("%s-%d", *prefix, i)
		tokens[i] = slotToken(service, names[i])
	}
	var reply string
	join := func(i int) (int, time.Duration, error) {
		body := fmt.Sprintf(`{"slot":%q,"url":%q}`, names[i], *base)
		t := time.Now()
		req, _ := http.NewRequest("POST", *disp+"/slots/join", strings.NewReader(body))
		req.Header.Set("Content-Type", "application/json")
		req.Header.Set("Authorization", "Bearer "+tokens[i])
		resp, err := client.Do(req)
		if err != nil {
			return 0, 0, err
		}
		b, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		reply = strings.TrimSpace(string(b))
		return resp.StatusCode, time.Since(t), nil
	}
	for i := range names {
		if st, _, err := join(i); err != nil || st != http.StatusOK {
			fmt.Fprintf(os.Stderr, "joins: join of %s: status %d, %v: %s\n", names[i], st, err, reply)
			os.Exit(1)
		}
	}
	time.Sleep(time.Second) // the joins' saves are not the refreshes' cost
	// The table's own memory, before the refreshes' connections add theirs.
	rssJoined := statusKiB(*pid, "VmRSS")
	gap := *every / time.Duration(*n)
	var lat []time.Duration
	failed := 0
	statuses := map[int]int{}
	cpu0 := cpuTicks(*pid)
	t0 := time.Now()
	end := t0.Add(*duration)
	next := t0
	for k := 0; time.Now().Before(end); k++ {
		if d := time.Until(next); d > 0 {
			time.Sleep(d)
		}
		next = next.Add(gap)
		st, d, err := join(k % *n)
		statuses[st]++
		if err != nil || st != http.StatusOK {
			failed++
			continue
		}
		lat = append(lat, d)
	}
	wall := time.Since(t0)
	cpu1 := cpuTicks(*pid)
	if len(lat) == 0 {
		fmt.Fprintln(os.Stderr, "joins: no refresh succeeded")
		os.Exit(1)
	}
	sort.Slice(lat, func(a, b int) bool { return lat[a] < lat[b] })
	cpuMs := float64(cpu1-cpu0) * 1000 / float64(*hz)
	refreshes := len(lat) + failed
	fmt.Printf("joins refreshes %d failed %d per_s %.1f cpu_ms %.0f cpu_us_per_refresh %.1f p50_ms %.2f p99_ms %.2f wall_s %.1f\n",
		refreshes, failed, float64(refreshes)/wall.Seconds(), cpuMs, cpuMs*1000/float64(refreshes),
		float64(lat[len(lat)/2].Microseconds())/1000, float64(lat[len(lat)*99/100].Microseconds())/1000,
		wall.Seconds())
	fmt.Printf("joins rss_joined_kib %d\n", rssJoined)
	fmt.Printf("joins statuses %v reply %s\n", statuses, reply)
}

// statusKiB is a field of /proc/PID/status in KiB (VmRSS, VmHWM), 0 if unread.
func statusKiB(pid int, key string) int64 {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return 0
	}
	for _, line := range strings.Split(string(b), "\n") {
		if f := strings.Fields(line); len(f) >= 2 && f[0] == key+":" {
			v, _ := strconv.ParseInt(f[1], 10, 64)
			return v
		}
	}
	return 0
}
