// Reference and helper programs for the tolvex benchmarks, standard library
// only. One binary, several modes:
//
//	listener -log FILE -thoughts FILE   minimal wakeup listener (/wakeup, /thoughts, /healthz)
//	fake -slot NAME [-comments N -requests K -gate]
//	                                    fake relay, forge and slot listener; counts requests;
//	                                    serves N comments (K of them /claude requests) to list
//	sse -url URL -n N -duration D       holds N /thoughts streams open for D
//	idle -url HOST:PORT -n N -duration D [-per-address K -first-address IP]
//	                                    opens N idle connections (half of them mid-header),
//	                                    prints "ready", holds them for D or until SIGTERM;
//	                                    with -per-address, K from each source address
//	                                    counting up from -first-address
//	route -dispatcher URL -slot NAME -fake URL -n N
//	                                    times N routed requests through a dispatcher, then
//	                                    the same round trips made directly against the fakes
//	resync -dispatcher URL -fake URL -pid PID [-load]
//	                                    releases a gated fake's comment listing and times the
//	                                    dispatcher's resync through it; with -load, /wakeup
//	                                    latency during it and after it
//	load -url URL -c N -duration D      closed-loop POSTs of one event over N kept-alive
//	                                    connections; exact per-request latency percentiles
//	burst -dispatcher URL -n N -issue I [-comment-ids]
//	                                    N comments on N issues posted to the dispatcher at once
//	burst -relay URL -dispatcher URL -watch LOG -n N -issue I
//	                                    the same as signed webhooks through the relay: until the
//	                                    relay has answered all and until the dispatcher's log
//	                                    (LOG) has a decision for each; secret and service token
//	                                    from TOLVEX_RELAY_SECRET and TOLVEX_SERVICE_TOKEN
//	fsync -dir D -n N -bytes B          N file replacements one after another as a state file
//	                                    is saved (write, fsync, rename, fsync of D): their times
//	fleetjoin -relay URL -issue I -wakeup LOG [-started F -dispatcher-log LOG -joined LINE]
//	                                    one signed comment through the relay, timed until the
//	                                    slot's WAKEUP log has its hand-off; with -started, also
//	                                    the pod's start and the join (fleet.go)
//	joins -dispatcher URL -n N -url BASE -every D -duration D -pid PID
//	                                    N slots join with their slot tokens (derived from
//	                                    TOLVEX_SERVICE_TOKEN), then refresh every D: the
//	                                    dispatcher's CPU per refresh (fleet.go)
//	freeport                            prints a port below the ephemeral range that was free
//	                                    a moment ago
//
// Servers listen on 127.0.0.1 with an ephemeral port and print "port N" once
// they accept connections.
package main

import (
	"bufio"
	"bytes"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	neturl "net/url"
	"os"
	"os/signal"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: reference listener|fake|sse|idle|route|resync|load|hang|mkstate|queued|routes|hooks|fsync|fleetjoin|joins|freeport [flags]")
		os.Exit(2)
	}
	mode, args := os.Args[1], os.Args[2:]
	switch mode {
	case "listener":
		runListener(args)
	case "fake":
		runFake(args)
	case "sse":
		runSSE(args)
	case "idle":
		runIdle(args)
	case "route":
		runRoute(args)
	case "resync":
		runResync(args)
	case "load":
		runLoad(args)
	case "hang":
		runHang(args)
	case "mkstate":
		runMkState(args)
	case "queued":
		runQueued(args)
	case "burst":
		runBurst(args)
	case "routes":
		runRoutes(args)
	case "hooks":
		runHooks(args)
	case "fsync":
		runFsync(args)
	case "fleetjoin":
		runFleetJoin(args)
	case "joins":
		runJoins(args)
	case "freeport":
		port, err := freePort()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(port)
	default:
		fmt.Fprintf(os.Stderr, "unknown mode %q\n", mode)
		os.Exit(2)
	}
}

// freePort is a port free on every address, chosen below the kernel's
// ephemeral range: a port from that range, free when asked, was at times
// taken by some outgoing connection before the server it was meant for bound it.
func freePort() (int, error) {
	low := 32768
	if b, err := os.ReadFile("/proc/sys/net/ipv4/ip_local_port_range"); err == nil {
		if f := strings.Fields(string(b)); len(f) == 2 {
			if v, err := strconv.Atoi(f[0]); err == nil {
				low = v
			}
		}
	}
	const first = 10000
	if low <= first+1000 { // an unusual range: the kernel's choice, as before
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return 0, err
		}
		defer ln.Close()
		return ln.Addr().(*net.TCPAddr).Port, nil
	}
	rng := rand.New(rand.NewSource(time.Now().UnixNano() ^ int64(os.Getpid())<<20))
	for try := 0; try < 200; try++ {
		port := first + rng.Intn(low-first)
		if ln, err := net.Listen("tcp", fmt.Sprintf(":%d", port)); err == nil {
			ln.Close()
			return port, nil
		}
	}
	return 0, fmt.Errorf("no free port found between %d and %d", first, low)
}

func serve(h http.Handler) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	if err := http.Serve(ln, h); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// ---- minimal wakeup listener ----

const (
	maxBody      = 1 << 20
	maxKept      = 1000
	pollInterval = 100 * time.Millisecond
	keepAlive    = 15 * time.Second
	retryOpen    = 2 * time.Second
)

type keptQueue struct {
	mu     sync.Mutex
	events [][]byte
}

func (q *keptQueue) add(b []byte) {
	q.mu.Lock()
	if len(q.events) >= maxKept {
		q.events = q.events[1:]
	}
	q.events = append(q.events, b)
	q.mu.Unlock()
}

func runListener(args []string) {
	fs := flag.NewFlagSet("listener", flag.ExitOnError)
	logPath := fs.String("log", "", "file receiving the WAKEUP lines")
	thoughts := fs.String("thoughts", "", "session log streamed by /thoughts")
	fs.Parse(args)
	out, err := os.OpenFile(*logPath, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0600)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var queue keptQueue
	mux := http.NewServeMux()
	mux.HandleFunc("/wakeup", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
			return
		}
		body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxBody))
		if err != nil {
			http.Error(w, "request body too large", http.StatusRequestEntityTooLarge)
			return
		}
		var ev struct {
			Event    string `json:"event"`
			Workflow string `json:"workflow"`
		}
		_ = json.Unmarshal(body, &ev) // any bytes are accepted
		queue.add(body)
		line := make([]byte, 0, len(body)+8)
		line = append(line, "WAKEUP "...)
		line = append(line, body...)
		line = append(line, '\n')
		out.Write(line)
		w.WriteHeader(http.StatusOK)
	})
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		io.WriteString(w, "{\"slot\":\"reference\",\"status\":\"ok\"}\n")
	})
	mux.HandleFunc("/thoughts", func(w http.ResponseWriter, r *http.Request) {
		tail(w, r, *thoughts)
	})
	serve(mux)
}

type logLine struct {
	Type    string `json:"type"`
	Subtype string `json:"subtype"`
	Message *struct {
		Role    string          `json:"role"`
		Content json.RawMessage `json:"content"`
	} `json:"message"`
	ToolUseID string          `json:"tool_use_id"`
	Content   json.RawMessage `json:"content"`
	IsError   bool            `json:"is_error"`
	Result    string          `json:"result"`
	SessionID string          `json:"session_id"`
}

func summary(line []byte) []byte {
	var l logLine
	if json.Unmarshal(line, &l) != nil {
		return nil
	}
	raw := func(m json.RawMessage) json.RawMessage {
		if len(m) == 0 {
			return json.RawMessage("null")
		}
		return m
	}
	var v map[string]any
	switch {
	case l.Type == "tool":
		v = map[string]any{"content": raw(l.Content), "is_error": l.IsError, "kind": "tool_result", "tool_use_id": l.ToolUseID}
	case l.Type == "user" && l.Message != nil:
		v = map[string]any{"content": raw(l.Message.Content), "kind": "user"}
	case l.Type == "assistant" && l.Message != nil:
		v = map[string]any{"content": raw(l.Message.Content), "kind": "assistant"}
	case l.Type == "result":
		v = map[string]any{"kind": "result", "result": l.Result, "subtype": l.Subtype}
	case l.Type == "system" && l.Subtype == "init":
		v = map[string]any{"kind": "init", "session_id": l.SessionID}
	default:
		return nil
	}
	b, _ := json.Marshal(v)
	return b
}

// stripANSI drops carriage returns and terminal escape sequences: CSI
// (ESC [, an optional <=>? byte, digits and ";", one final byte) and any
// other two-byte ESC sequence.
func stripANSI(b []byte) []byte {
	out := make([]byte, 0, len(b))
	for i := 0; i < len(b); {
		switch c := b[i]; {
		case c == '\r':
			i++
		case c != 0x1b:
			out = append(out, c)
			i++
		case i+1 >= len(b):
			i = len(b)
		case b[i+1] == '[':
			i += 2
			if i < len(b) && strings.IndexByte("<=>?", b[i]) >= 0 {
				i++
			}
			for i < len(b) && (b[i] >= '0' && b[i] <= '9' || b[i] == ';') {
				i++
			}
			if i < len(b) {
				i++
			}
		default:
			i += 2
		}
	}
	return out
}

func tail(w http.ResponseWriter, r *http.Request, path string) {
	fl, ok := w.(http.Flusher)
	if !ok {
		http.Error(w, "streaming unsupported", http.StatusInternalServerError)
		return
	}
	h := w.Header()
	h.Set("Content-Type", "text/event-stream")
	h.Set("Cache-Control", "no-cache")
	h.Set("X-Accel-Buffering", "no")
	gone := r.Context().Done()
	var f *os.File
	for {
		var err error
		if f, err = os.Open(path); err == nil {
			break
		}
		io.WriteString(w, ": waiting for session\n\n")
		fl.Flush()
		select {
		case <-gone:
			return
		case <-time.After(retryOpen):
		}
	}
	defer f.Close()
	io.WriteString(w, ": connected\n\n")
	fl.Flush()
	poll := time.NewTicker(pollInterval)
	defer poll.Stop()
	alive := time.NewTicker(keepAlive)
	defer alive.Stop()
	buf := make([]byte, 4096)
	var pending []byte
	for {
		select {
		case <-gone:
			return
		case <-alive.C:
			io.WriteString(w, ": \n\n")
			fl.Flush()
		case <-poll.C:
			for {
				n, _ := f.Read(buf)
				if n == 0 {
					break
				}
				pending = append(pending, buf[:n]...)
				for {
					i := bytes.IndexByte(pending, '\n')
					if i < 0 {
						break
					}
					line := stripANSI(bytes.TrimRight(pending[:i], "\r\n"))
					pending = pending[i+1:]
					if len(line) > 0 && line[0] == '{' && json.Valid(line) {
						if s := summary(line); s != nil {
							fmt.Fprintf(w, "data: %s\n\n", s)
							fl.Flush()
						}
					}
				}
			}
		}
	}
}

// ---- fake relay / forge / slot ----

type counters struct {
	mu sync.Mutex
	n  map[string]int
}

func (c *counters) add(k string) {
	c.mu.Lock()
	c.n[k]++
	c.mu.Unlock()
}

// The comment and user objects as the forge's API returns them, with the
// fields a reader has to skip over as well as those it uses.
type forgeUser struct {
	ID            int64  `json:"id"`
	Login         string `json:"login"`
	LoginName     string `json:"login_name"`
	FullName      string `json:"full_name"`
	Email         string `json:"email"`
	AvatarURL     string `json:"avatar_url"`
	HTMLURL       string `json:"html_url"`
	Language      string `json:"language"`
	IsAdmin       bool   `json:"is_admin"`
	LastLogin     string `json:"last_login"`
	Created       string `json:"created"`
	Restricted    bool   `json:"restricted"`
	Active        bool   `json:"active"`
	ProhibitLogin bool   `json:"prohibit_login"`
	Location      string `json:"location"`
	Pronouns      string `json:"pronouns"`
	Website       string `json:"website"`
	Description   string `json:"description"`
	Visibility    string `json:"visibility"`
	Followers     int    `json:"followers_count"`
	Following     int    `json:"following_count"`
	Starred       int    `json:"starred_repos_count"`
	Username      string `json:"username"`
}

type forgeComment struct {
	ID               int64      `json:"id"`
	HTMLURL          string     `json:"html_url"`
	PullRequestURL   string     `json:"pull_request_url"`
	IssueURL         string     `json:"issue_url"`
	User             forgeUser  `json:"user"`
	OriginalAuthor   string     `json:"original_author"`
	OriginalAuthorID int64      `json:"original_author_id"`
	Body             string     `json:"body"`
	Assets           []struct{} `json:"assets"`
	Created          string     `json:"created_at"`
	Updated          string     `json:"updated_at"`
}

const forgeBase = "http://forge"

func renderComment(id, issue int64, login, body string, at time.Time) []byte {
	ts := at.UTC().Format(time.RFC3339)
	c := forgeComment{
		ID:       id,
		HTMLURL:  fmt.Sprintf("%s/bench/bench/issues/%d#issuecomment-%d", forgeBase, issue, id),
		IssueURL: fmt.Sprintf("%s/bench/bench/issues/%d", forgeBase, issue),
		User: forgeUser{
			ID: int64(len(login)) * 7, Login: login, FullName: strings.ToUpper(login[:1]) + login[1:],
			Email: login + "@noreply.forge", AvatarURL: forgeBase + "/avatars/" + login,
			HTMLURL: forgeBase + "/" + login, Language: "en-US", LastLogin: ts,
			Created: "2024-03-01T09:00:00Z", Active: true, Visibility: "public", Username: login,
		},
		Body: body, Assets: []struct{}{}, Created: ts, Updated: ts,
	}
	b, _ := json.Marshal(c)
	return b
}

var talk = []string{
	"Thanks, that fixes it here too.",
	"I can reproduce this on a clean checkout; the second run fails the same way.",
	"Could we keep the old flag for a release so scripts have time to move?",
	"The log shows the retry firing twice before the timeout, which looks wrong to me.",
	"Rebased on main; the conflict was only in the changelog.",
	"Not sure this belongs in this change. Maybe a follow-up?",
	"Looked at the numbers again: the slowdown is in the parser, not in the network.",
	"LGTM once the comment above is addressed.",
	"Here is the trace from the failing job:\n\n```\nerror: connection reset by peer\n  at step 3 of 7\n```",
	"I'd rather not change the default; people rely on it.",
}

// fakeRepo is a repository's comments, oldest first, each rendered once so
// that listing thousands of them costs the fake little.
type fakeRepo struct {
	at       []time.Time
	rendered [][]byte
	byID     map[int64]int
}

// newFakeRepo: n comments spread over the half hour before now; `requests`
// of them, evenly apart, are /claude requests on issues of their own.
func newFakeRepo(n, requests int, now time.Time) *fakeRepo {
	r := &fakeRepo{at: make([]time.Time, n), rendered: make([][]byte, n), byID: map[int64]int{}}
	users := []string{"bob", "carla", "dmitri", "farid", "grete", "hana"}
	step := 30 * time.Minute
	if n > 0 {
		step /= time.Duration(n)
	}
	every := n + 1
	if requests > 0 && n >= requests {
		every = n / requests
	} else if requests > 0 {
		every = 1
	}
	req := 0
	for i := 0; i < n; i++ {
		id := int64(i + 1)
		at := now.Add(-30*time.Minute + time.Duration(i)*step)
		var issue int64
		var user, body string
		if req < requests && i%every == every/2 {
			req++
			issue, user = int64(1000+req), "ann"
			body = fmt.Sprintf("/claude look into issue %d please", issue)
		} else {
			issue, user = int64(1+(i*31)%400), users[i%len(users)]
			var b strings.Builder
			for k := 0; k <= i%4; k++ {
				if k > 0 {
					b.WriteString(" ")
				}
				b.WriteString(talk[(i*7+k*3)%len(talk)])
			}
			body = b.String()
		}
		r.at[i] = at
		r.rendered[i] = renderComment(id, issue, user, body, at)
		r.byID[id] = i
	}
	return r
}

// page writes page p (from 1) of the comments updated at or after since.
func (r *fakeRepo) page(w io.Writer, since time.Time, p, limit int) int {
	first := sort.Search(len(r.at), func(i int) bool { return !r.at[i].Before(since) })
	from := first + (p-1)*limit
	if from > len(r.at) {
		from = len(r.at)
	}
	to := from + limit
	if to > len(r.at) {
		to = len(r.at)
	}
	var b bytes.Buffer
	b.WriteByte('[')
	for i := from; i < to; i++ {
		if i > from {
			b.WriteByte(',')
		}
		b.Write(r.rendered[i])
	}
	b.WriteByte(']')
	w.Write(b.Bytes())
	return to - from
}

func runFake(args []string) {
	fs := flag.NewFlagSet("fake", flag.ExitOnError)
	slot := fs.String("slot", "", "name reported by /healthz")
	nComments := fs.Int("comments", 0, "comments in the repository to list")
	requests := fs.Int("requests", 10, "how many of those comments are /claude requests")
	gate := fs.Bool("gate", false, "hold comment listings until POST /release")
	fs.Parse(args)
	c := &counters{n: map[string]int{}}
	health := []byte(fmt.Sprintf("{\"slot\":%q,\"status\":\"ok\"}\n", *slot))
	repo := newFakeRepo(*nComments, *requests, time.Now())
	released := make(chan struct{})
	var releaseOnce sync.Once
	release := func() {
		releaseOnce.Do(func() { close(released) })
	}
	if !*gate {
		release()
	}
	// Wall-clock times (ns) for the resync driver: the release, the last
	// page of a listing (one shorter than its limit) and the last request.
	var releasedAt, lastPageAt, lastAt atomic.Int64
	h := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		io.Copy(io.Discard, r.Body)
		p := r.URL.Path
		switch p {
		case "/stats":
			c.mu.Lock()
			b, _ := json.Marshal(c.n)
			c.mu.Unlock()
			w.Header().Set("Content-Type", "application/json")
			w.Write(b)
			return
		case "/timing":
			w.Header().Set("Content-Type", "application/json")
			fmt.Fprintf(w, `{"released_ns":%d,"last_page_ns":%d,"last_ns":%d}`,
				releasedAt.Load(), lastPageAt.Load(), lastAt.Load())
			return
		case "/release":
			releasedAt.CompareAndSwap(0, time.Now().UnixNano())
			release()
			return
		}
		defer func() { lastAt.Store(time.Now().UnixNano()) }()
		issues := strings.Index(p, "/issues/")
		switch {
		case p == "/register":
			c.add("register")
		case p == "/healthz":
			c.add("healthz")
			w.Header().Set("Content-Type", "application/json")
			w.Write(health)
		case p == "/wakeup":
			c.add("wakeup")
		case strings.HasSuffix(p, "/permission"):
			c.add("permission")
			w.Header().Set("Content-Type", "application/json")
			io.WriteString(w, `{"permission":"write","role_name":"write"}`)
		case strings.HasSuffix(p, "/comments") && r.Method == http.MethodPost:
			c.add("comment")
			w.Header().Set("Content-Type", "application/json")
			w.WriteHeader(http.StatusCreated)
			io.WriteString(w, `{"id":1,"body":"ok"}`)
		case r.Method == http.MethodGet && strings.HasPrefix(p, "/api/v1/repos/") && issues >= 0:
			rest := p[issues+len("/issues/"):]
			if rest == "comments" {
				<-released
				c.add("comment_list")
				q := r.URL.Query()
				since, err := time.Parse(time.RFC3339, q.Get("since"))
				pg, _ := strconv.Atoi(q.Get("page"))
				limit, _ := strconv.Atoi(q.Get("limit"))
				if err != nil || pg < 1 || limit < 1 {
					http.Error(w, "bad since, page or limit", http.StatusBadRequest)
					return
				}
				w.Header().Set("Content-Type", "application/json")
				if repo.page(w, since, pg, limit) < limit {
					lastPageAt.Store(time.Now().UnixNano())
				}
				return
			}
			if id, err := strconv.ParseInt(strings.TrimPrefix(rest, "comments/"), 10, 64); err == nil &&
				strings.HasPrefix(rest, "comments/") {
				c.add("comment_read")
				w.Header().Set("Content-Type", "application/json")
				if i, ok := repo.byID[id]; ok {
					w.Write(repo.rendered[i])
					return
				}
				// Any other ID is a request whose issue is the ID's last
				// five digits, as the route driver sends them.
				issue := id % 100000
				if issue == 0 {
					issue = 1
				}
				w.Write(renderComment(id, issue, "alice", "/claude run the benchmark", time.Now()))
				return
			}
			if n, err := strconv.ParseInt(rest, 10, 64); err == nil {
				c.add("issue")
				w.Header().Set("Content-Type", "application/json")
				fmt.Fprintf(w, `{"id":%d,"number":%d,"title":"Issue %d","state":"open","comments":3}`, n+50000, n, n)
				return
			}
			c.add("other " + r.Method + " " + p)
			http.NotFound(w, r)
		default:
			c.add("other " + r.Method + " " + p)
			http.NotFound(w, r)
		}
	})
	serve(h)
}

// ---- /thoughts clients ----

func runSSE(args []string) {
	fs := flag.NewFlagSet("sse", flag.ExitOnError)
	url := fs.String("url", "", "/thoughts URL")
	n := fs.Int("n", 100, "concurrent streams")
	d := fs.Duration("duration", 30*time.Second, "how long to hold them")
	token := fs.String("token", os.Getenv("BENCH_TOKEN"), "bearer credential")
	fs.Parse(args)
	var connected, events, failed int64
	var wg sync.WaitGroup
	deadline := time.Now().Add(*d)
	u, err := neturl.Parse(*url)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	for i := 0; i < *n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			conn, err := net.DialTimeout("tcp", u.Host, 5*time.Second)
			if err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			defer conn.Close()
			conn.SetDeadline(deadline)
			req, _ := http.NewRequest(http.MethodGet, u.String(), nil)
			req.Header.Set("Accept", "text/event-stream")
			if *token != "" {
				req.Header.Set("Authorization", "Bearer "+*token)
			}
			if req.Write(conn) != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			// ReadResponse takes the chunked framing off, so the events read
			// the same whatever transfer coding the server streams them in.
			resp, err := http.ReadResponse(bufio.NewReader(conn), req)
			if err != nil || resp.StatusCode != http.StatusOK {
				atomic.AddInt64(&failed, 1)
				return
			}
			defer resp.Body.Close()
			rd := bufio.NewReader(resp.Body)
			seen := false
			for {
				line, err := rd.ReadString('\n')
				if err != nil {
					return
				}
				if !seen && strings.HasPrefix(line, ": connected") {
					seen = true
					atomic.AddInt64(&connected, 1)
				}
				if strings.HasPrefix(line, "data: ") {
					atomic.AddInt64(&events, 1)
				}
			}
		}()
	}
	wg.Wait()
	fmt.Printf("connected %d failed %d events %d\n", connected, failed, events)
}

// ---- idle connections ----

// The start of a request whose header never ends: the server has to keep
// a parser for it, not just a socket.
const partialHeader = "POST /wakeup HTTP/1.1\r\nHost: x\r\n"

func runIdle(args []string) {
	fs := flag.NewFlagSet("idle", flag.ExitOnError)
	addr := fs.String("url", "", "server address, host:port")
	n := fs.Int("n", 2000, "connections")
	d := fs.Duration("duration", 10*time.Second, "how long to hold them once all are open")
	perAddress := fs.Int("per-address", 0, "connections from each source address (0: all from the kernel's choice)")
	firstAddress := fs.String("first-address", "127.0.0.2", "first source address with -per-address; the next ones count up")
	fs.Parse(args)
	host := *addr
	if strings.Contains(host, "://") {
		u, err := neturl.Parse(host)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		host = u.Host
	}
	// Package os raises the soft limit to the hard one at start-up (Go 1.19
	// and later), so only the hard limit can be short here.
	var rl syscall.Rlimit
	need := uint64(*n) + 32
	if err := syscall.Getrlimit(syscall.RLIMIT_NOFILE, &rl); err == nil && rl.Cur < need {
		fmt.Fprintf(os.Stderr, "descriptor limit %d (hard %d) is below the %d needed\n", rl.Cur, rl.Max, need)
		os.Exit(1)
	}

	// Servers limit the connections one client address may hold, so a large
	// number is spread over several source addresses (all of 127.0.0.0/8 is
	// on the loopback interface).
	dialers := []*net.Dialer{{Timeout: 5 * time.Second}}
	if *perAddress > 0 {
		first := net.ParseIP(*firstAddress).To4()
		if first == nil {
			fmt.Fprintf(os.Stderr, "-first-address %q is not an IPv4 address\n", *firstAddress)
			os.Exit(2)
		}
		sources := (*n + *perAddress - 1) / *perAddress
		base := uint32(first[0])<<24 | uint32(first[1])<<16 | uint32(first[2])<<8 | uint32(first[3])
		dialers = dialers[:0]
		for k := 0; k < sources; k++ {
			a := base + uint32(k)
			ip := net.IPv4(byte(a>>24), byte(a>>16), byte(a>>8), byte(a))
			dialers = append(dialers, &net.Dialer{Timeout: 5 * time.Second, LocalAddr: &net.TCPAddr{IP: ip}})
		}
	}
	dialerFor := func(i int) *net.Dialer {
		if *perAddress > 0 {
			return dialers[i / *perAddress]
		}
		return dialers[0]
	}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	conns := make([]net.Conn, *n)
	var failed int64
	start := time.Now()
	// A bounded number of dials at a time keeps the server's accept backlog
	// from overflowing into SYN retries that take a second each.
	gate := make(chan struct{}, 64)
	var wg sync.WaitGroup
	for i := range conns {
		wg.Add(1)
		gate <- struct{}{}
		go func(i int) {
			defer func() { <-gate; wg.Done() }()
			c, err := dialerFor(i).Dial("tcp", host)
			if err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			if i%2 == 1 {
				if _, err := io.WriteString(c, partialHeader); err != nil {
					c.Close()
					atomic.AddInt64(&failed, 1)
					return
				}
			}
			conns[i] = c
		}(i)
	}
	wg.Wait()
	openMs := time.Since(start).Milliseconds()

	// The server answering or closing before the hold ends counts as a drop.
	var closing atomic.Bool
	var dropped int64
	for _, c := range conns {
		if c != nil {
			go func(c net.Conn) {
				var b [512]byte
				c.Read(b[:])
				if !closing.Load() {
					atomic.AddInt64(&dropped, 1)
				}
			}(c)
		}
	}
	fmt.Println("ready")
	os.Stdout.Sync()
	select {
	case <-time.After(*d):
	case <-stop:
	}
	closing.Store(true)
	held := 0
	for _, c := range conns {
		if c != nil {
			held++
			c.Close()
		}
	}
	fmt.Printf("opened %d failed %d dropped %d open_ms %d sources %d\n", held, failed, atomic.LoadInt64(&dropped), openMs, len(dialers))
}

// ---- routing cost ----

func stats(c *http.Client, base string) map[string]int {
	m := map[string]int{}
	resp, err := c.Get(base + "/stats")
	if err != nil {
		return m
	}
	defer resp.Body.Close()
	json.NewDecoder(resp.Body).Decode(&m)
	return m
}

func median(d []time.Duration) time.Duration {
	if len(d) == 0 {
		return 0
	}
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

func pct(d []time.Duration, p float64) time.Duration {
	if len(d) == 0 {
		return 0
	}
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[int(float64(len(s)-1)*p)]
}

func post(c *http.Client, url, body string) (int, error) {
	return postAs(c, url, body, "")
}

// postAs POSTs body with token, when set, as a bearer credential.
func postAs(c *http.Client, url, body, token string) (int, error) {
	req, _ := http.NewRequest("POST", url, strings.NewReader(body))
	req.Header.Set("Content-Type", "application/json")
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := c.Do(req)
	if err != nil {
		return 0, err
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	return resp.StatusCode, nil
}

func get(c *http.Client, url string) (int, error) {
	resp, err := c.Get(url)
	if err != nil {
		return 0, err
	}
	io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	return resp.StatusCode, nil
}

func runRoute(args []string) {
	fs := flag.NewFlagSet("route", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	slot := fs.String("slot", "", "name of the one configured slot")
	fake := fs.String("fake", "", "base URL of the fake relay/forge/slot")
	n := fs.Int("n", 200, "routed requests")
	fs.Parse(args)

	fresh := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 30 * time.Second}
	ctl := &http.Client{Timeout: 30 * time.Second}
	die := func(f string, a ...any) {
		fmt.Fprintf(os.Stderr, f+"\n", a...)
		os.Exit(1)
	}

	// Through the dispatcher: each request finds the slot free, so it costs a
	// read of the comment from the forge, a health check, a delivery and an
	// acknowledgement; the slot is freed again between requests, outside the
	// timed part. Comment IDs are new in every run, as a repeat is dropped;
	// their last five digits are the issue the fake forge files them under.
	base := time.Now().Unix() * 100000
	before := stats(ctl, *fake)
	routed := make([]time.Duration, 0, *n)
	for i := 1; i <= *n+10; i++ {
		ev := fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":%d,"comment_id":%d,"user":"alice","title":"bench","comment":"/claude run the benchmark"}`, i, base+int64(i))
		t0 := time.Now()
		st, err := post(fresh, *disp+"/wakeup", ev)
		dt := time.Since(t0)
		if err != nil || st != 200 {
			die("dispatcher /wakeup: %v status %d", err, st)
		}
		if i > 10 { // warm-up
			routed = append(routed, dt)
		}
		if st, err := post(ctl, *disp+"/slot/free", fmt.Sprintf(`{"slot":%q}`, *slot)); err != nil || st != 200 {
			die("dispatcher /slot/free: %v status %d", err, st)
		}
	}
	after := stats(ctl, *fake)
	per := map[string]int{}
	total := *n + 10
	for _, k := range []string{"comment_read", "healthz", "wakeup", "comment", "permission"} {
		per[k] = (after[k] - before[k] + total/2) / total
	}
	if per["wakeup"] == 0 {
		die("the dispatcher delivered nothing to the fake slot: %v", after)
	}

	// The same round trips straight against the fakes, one connection each
	// as the dispatcher's client makes them, plus the caller's own request.
	direct := make([]time.Duration, 0, *n)
	msg := `{"dispatcher_url":"http://127.0.0.1:1","event":"dispatch","intent":"run the benchmark","issue":1,"repo":"bench/bench","title":"bench","user":"alice"}`
	for i := 1; i <= *n+10; i++ {
		t0 := time.Now()
		get(fresh, *fake+"/healthz") // the caller's own round trip to the service
		for k := 0; k < per["comment_read"]; k++ {
			get(fresh, *fake+fmt.Sprintf("/api/v1/repos/bench/bench/issues/comments/%d", base+int64(i)))
		}
		for k := 0; k < per["permission"]; k++ {
			get(fresh, *fake+"/api/v1/repos/bench/bench/collaborators/alice/permission")
		}
		for k := 0; k < per["healthz"]; k++ {
			get(fresh, *fake+"/healthz")
		}
		for k := 0; k < per["wakeup"]; k++ {
			post(fresh, *fake+"/wakeup", msg)
		}
		for k := 0; k < per["comment"]; k++ {
			post(fresh, *fake+fmt.Sprintf("/api/v1/repos/bench/bench/issues/%d/comments", i), `{"body":"Picked up"}`)
		}
		dt := time.Since(t0)
		if i > 10 {
			direct = append(direct, dt)
		}
	}
	us := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	fmt.Printf("trips comment_read=%d healthz=%d wakeup=%d comment=%d permission=%d\n",
		per["comment_read"], per["healthz"], per["wakeup"], per["comment"], per["permission"])
	fmt.Printf("routed p50_ms %.3f p99_ms %.3f\n", us(median(routed)), us(pct(routed, 0.99)))
	fmt.Printf("direct p50_ms %.3f p99_ms %.3f\n", us(median(direct)), us(pct(direct, 0.99)))
}

// ---- one resync ----

type fakeTiming struct {
	Released int64 `json:"released_ns"`
	LastPage int64 `json:"last_page_ns"`
	Last     int64 `json:"last_ns"`
}

func timing(c *http.Client, base string) (t fakeTiming) {
	resp, err := c.Get(base + "/timing")
	if err != nil {
		return t
	}
	defer resp.Body.Close()
	json.NewDecoder(resp.Body).Decode(&t)
	return t
}

// CPU time (user + system) of a process in clock ticks.
func cpuTicks(pid int) int64 {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0
	}
	// The command name may hold spaces; the fields after it do not.
	f := strings.Fields(string(b[bytes.LastIndexByte(b, ')')+1:]))
	if len(f) < 13 {
		return 0
	}
	u, _ := strconv.ParseInt(f[11], 10, 64)
	s, _ := strconv.ParseInt(f[12], 10, 64)
	return u + s
}

// The dispatcher's first resync waits on the fake's gated comment listing.
// This releases it and waits until the fake has been quiet for -quiet after
// serving the last page, so the whole resync (listing, the requests taken in
// and the issues read) lies between the release and the last request. With
// -load, /wakeup events the dispatcher ignores are posted meanwhile on one
// kept-alive connection, and again as long afterwards, when no resync runs.
func runResync(args []string) {
	fs := flag.NewFlagSet("resync", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	fake := fs.String("fake", "", "base URL of the gated fake")
	pid := fs.Int("pid", 0, "the dispatcher's process ID, for its CPU time")
	hz := fs.Int("hz", 100, "clock ticks per second (getconf CLK_TCK)")
	load := fs.Bool("load", false, "post /wakeup events during the resync and after it")
	every := fs.Duration("every", time.Millisecond, "pause between /wakeup events (0: none)")
	quiet := fs.Duration("quiet", 500*time.Millisecond, "how long the fake must be quiet after the last page")
	fs.Parse(args)
	ctl := &http.Client{Timeout: 30 * time.Second}
	die := func(f string, a ...any) {
		fmt.Fprintf(os.Stderr, f+"\n", a...)
		os.Exit(1)
	}

	type sample struct {
		at int64
		d  time.Duration
	}
	var samples []sample
	var stop atomic.Bool
	var failed int64
	posted := make(chan struct{})
	if *load {
		c := &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 1, MaxConnsPerHost: 1}, Timeout: 30 * time.Second}
		ev := `{"event":"action_run","repo":"bench/bench","branch":"main","status":"success"}`
		go func() {
			defer close(posted)
			for !stop.Load() {
				t0 := time.Now()
				st, err := post(c, *disp+"/wakeup", ev)
				if err != nil || st != 200 {
					failed++
				} else {
					samples = append(samples, sample{t0.UnixNano(), time.Since(t0)})
				}
				if *every > 0 {
					time.Sleep(*every)
				}
			}
		}()
		time.Sleep(500 * time.Millisecond) // a warmed-up connection
	} else {
		close(posted)
	}

	before := stats(ctl, *fake)
	cpu0 := cpuTicks(*pid)
	if st, err := post(ctl, *fake+"/release", ""); err != nil || st != 200 {
		die("fake /release: %v status %d", err, st)
	}
	giveUp := time.Now().Add(5 * time.Minute)
	var t fakeTiming
	for {
		time.Sleep(10 * time.Millisecond)
		t = timing(ctl, *fake)
		if t.LastPage != 0 && time.Since(time.Unix(0, t.Last)) > *quiet {
			break
		}
		if time.Now().After(giveUp) {
			die("the resync did not finish: %+v %v", t, stats(ctl, *fake))
		}
	}
	cpu1 := cpuTicks(*pid)
	after := stats(ctl, *fake)

	var during, idle []time.Duration
	if *load {
		from := time.Now().UnixNano()
		window := time.Duration(t.Last - t.Released)
		if window < time.Second {
			window = time.Second
		}
		time.Sleep(window)
		stop.Store(true)
		<-posted
		for _, s := range samples {
			switch {
			case s.at >= t.Released && s.at <= t.Last:
				during = append(during, s.d)
			case s.at >= from:
				idle = append(idle, s.d)
			}
		}
	}

	kinds := []string{}
	total := 0
	for k, v := range after {
		if d := v - before[k]; d > 0 {
			kinds = append(kinds, fmt.Sprintf("%s=%d", strings.ReplaceAll(k, " ", "_"), d))
			total += d
		}
	}
	sort.Strings(kinds)
	ms := func(ns int64) float64 { return float64(ns/1000) / 1000 }
	fmt.Printf("resync requests %d list_ms %.1f whole_ms %.1f cpu_ms %d %s\n", total,
		ms(t.LastPage-t.Released), ms(t.Last-t.Released), (cpu1-cpu0)*1000/int64(*hz), strings.Join(kinds, " "))
	if *load {
		us := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
		fmt.Printf("during p50_ms %.3f p99_ms %.3f n %d\n", us(median(during)), us(pct(during, 0.99)), len(during))
		fmt.Printf("idle p50_ms %.3f p99_ms %.3f n %d failed %d\n", us(median(idle)), us(pct(idle, 0.99)), len(idle), failed)
	}
}

// ---- closed-loop load with exact latencies ----

func runLoad(args []string) {
	fs := flag.NewFlagSet("load", flag.ExitOnError)
	url := fs.String("url", "", "URL to POST to")
	conns := fs.Int("c", 16, "connections")
	d := fs.Duration("duration", 5*time.Second, "how long")
	body := fs.String("body", "{}", "request body")
	token := fs.String("token", os.Getenv("BENCH_TOKEN"), "bearer credential")
	fs.Parse(args)
	tr := &http.Transport{MaxIdleConnsPerHost: *conns, MaxConnsPerHost: *conns}
	c := &http.Client{Transport: tr, Timeout: 10 * time.Second}
	var mu sync.Mutex
	var all []time.Duration
	var errs int64
	end := time.Now().Add(*d)
	start := time.Now()
	var wg sync.WaitGroup
	for i := 0; i < *conns; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			mine := make([]time.Duration, 0, 1<<16)
			for time.Now().Before(end) {
				t0 := time.Now()
				st, err := postAs(c, *url, *body, *token)
				if err != nil || st != 200 {
					atomic.AddInt64(&errs, 1)
					continue
				}
				mine = append(mine, time.Since(t0))
			}
			mu.Lock()
			all = append(all, mine...)
			mu.Unlock()
		}()
	}
	wg.Wait()
	elapsed := time.Since(start)
	if len(all) == 0 {
		fmt.Printf("RESULT rps=0 p50_us=0 p99_us=0 errors=%d\n", errs)
		return
	}
	fmt.Printf("RESULT rps=%.1f p50_us=%d p99_us=%d errors=%d\n", float64(len(all))/elapsed.Seconds(),
		median(all).Microseconds(), pct(all, 0.99).Microseconds(), errs)
}

// ---- dispatcher under load ----

// A slot that accepts connections and never answers them.
func runHang(args []string) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
	var held []net.Conn
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		held = append(held, c)
	}
}

// A comment of about `bytes` bytes: the /claude line, then discussion.
func bigComment(bytes int) string {
	return "/claude take this one\n" + strings.Repeat("lorem ipsum ", bytes/12)
}

// A dispatcher state file: every slot busy, n entries queued (issues
// 100000 and up) with comments of `bytes` bytes.
func runMkState(args []string) {
	fs := flag.NewFlagSet("mkstate", flag.ExitOnError)
	n := fs.Int("n", 0, "queued entries")
	bytes := fs.Int("bytes", 61440, "comment bytes per entry")
	slots := fs.String("slots", "bench-1", "comma-separated busy slots")
	fs.Parse(args)
	type evt struct {
		Event   string `json:"event"`
		Repo    string `json:"repo"`
		Issue   int    `json:"issue"`
		Title   string `json:"title"`
		User    string `json:"user"`
		Comment string `json:"comment"`
	}
	type work struct {
		Evt    evt    `json:"evt"`
		Intent string `json:"intent"`
	}
	state := map[string]any{}
	busy := map[string]any{}
	for i, name := range strings.Split(*slots, ",") {
		busy[name] = map[string]any{"status": "busy", "assigned_issue": i + 1, "assigned_repo": "bench/bench",
			"assigned_at": "2026-01-01T00:00:00Z"}
	}
	state["slots"] = busy
	q := []work{}
	c := bigComment(*bytes)
	for i := 0; i < *n; i++ {
		q = append(q, work{evt{"issue_comment", "bench/bench", 100000 + i, "bench", "alice", c}, "take this one"})
	}
	state["queue"] = q
	b, _ := json.MarshalIndent(state, "", "  ")
	os.Stdout.Write(b)
}

// Latency of requests that end in the queue (every slot busy), one at a
// time on fresh connections.
func runQueued(args []string) {
	fs := flag.NewFlagSet("queued", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	n := fs.Int("n", 50, "requests")
	bytes := fs.Int("bytes", 61440, "comment bytes")
	fs.Parse(args)
	fresh := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 60 * time.Second}
	c, _ := json.Marshal(bigComment(*bytes))
	var took []time.Duration
	for i := 1; i <= *n+5; i++ {
		ev := fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":%d,"user":"alice","title":"bench","comment":%s}`, i+10, c)
		t0 := time.Now()
		st, err := post(fresh, *disp+"/wakeup", ev)
		if err != nil || st != 200 {
			fmt.Fprintf(os.Stderr, "dispatcher /wakeup: %v status %d\n", err, st)
			os.Exit(1)
		}
		if i > 5 {
			took = append(took, time.Since(t0))
		}
	}
	us := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	fmt.Printf("queued p50_ms %.3f p99_ms %.3f\n", us(median(took)), us(pct(took, 0.99)))
}

// Routed requests per second for a while: each comment is on a new issue
// and every slot is freed after it, so each finds free slots.
func runRoutes(args []string) {
	fs := flag.NewFlagSet("routes", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	slots := fs.String("slots", "", "comma-separated slots to free after each request")
	d := fs.Duration("duration", 20*time.Second, "how long")
	fs.Parse(args)
	fresh := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 60 * time.Second}
	ctl := &http.Client{Timeout: 30 * time.Second}
	deadline := time.Now().Add(*d)
	t0 := time.Now()
	done := 0
	for i := 1; time.Now().Before(deadline); i++ {
		ev := fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":%d,"user":"alice","title":"bench","comment":"/claude go"}`, i)
		if st, err := post(fresh, *disp+"/wakeup", ev); err != nil || st != 200 {
			fmt.Fprintf(os.Stderr, "dispatcher /wakeup: %v status %d\n", err, st)
			os.Exit(1)
		}
		done++
		for _, s := range strings.Split(*slots, ",") {
			post(ctl, *disp+"/slot/free", fmt.Sprintf(`{"slot":%q}`, s))
		}
	}
	fmt.Printf("routes rps %.1f n %d\n", float64(done)/time.Since(t0).Seconds(), done)
}

// A burst of n comments on n different issues, all sent at once: the time
// until the dispatcher has answered every one, and each answer's latency.
// With -relay, see runRelayBurst.
func runBurst(args []string) {
	fs := flag.NewFlagSet("burst", flag.ExitOnError)
	disp := fs.String("dispatcher", "", "dispatcher base URL")
	relay := fs.String("relay", "", "relay base URL: send the comments to it as signed webhooks")
	watch := fs.String("watch", "", "with -relay: the dispatcher's log, where its decisions appear")
	n := fs.Int("n", 50, "comments")
	base := fs.Int("issue", 1, "first issue number")
	withIDs := fs.Bool("comment-ids", false, "give each event the comment_id a relay adds, so the dispatcher reads the comment from the forge")
	fs.Parse(args)
	if *relay != "" {
		runRelayBurst(*relay, *disp, *watch, *n, *base)
		return
	}
	client := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 60 * time.Second}
	var wg sync.WaitGroup
	lat := make([]time.Duration, *n)
	failed := int64(0)
	start := make(chan struct{})
	for i := 0; i < *n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			ev := fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":%d,"user":"alice","title":"bench","comment":"/claude burst"}`, *base+i)
			if *withIDs {
				ev = fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":%d,"user":"alice","title":"bench","comment":"/claude burst","comment_id":%d}`, *base+i, burstCommentID(*base+i))
			}
			<-start
			t := time.Now()
			if st, err := post(client, *disp+"/wakeup", ev); err != nil || st != 200 {
				atomic.AddInt64(&failed, 1)
			}
			lat[i] = time.Since(t)
		}(i)
	}
	t0 := time.Now()
	close(start)
	wg.Wait()
	total := time.Since(t0)
	sort.Slice(lat, func(a, b int) bool { return lat[a] < lat[b] })
	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	fmt.Printf("burst all_ms %.1f p50_ms %.1f max_ms %.1f failed %d\n", ms(total), ms(lat[len(lat)/2]), ms(lat[len(lat)-1]), failed)
}

// burstCommentID is the forge ID of the burst's comment on an issue: the
// fake forge reads the issue back from its last five digits.
func burstCommentID(issue int) int64 { return 100000 + int64(issue) }

// signedWebhook is a forge webhook to the relay, signed with secret.
func signedWebhook(relay, secret, event, delivery, body string) *http.Request {
	mac := hmac.New(sha256.New, []byte(secret))
	mac.Write([]byte(body))
	req, _ := http.NewRequest("POST", relay+"/hooks/forgejo", strings.NewReader(body))
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("X-Forgejo-Event", event)
	req.Header.Set("X-Forgejo-Delivery", delivery)
	req.Header.Set("X-Forgejo-Signature", hex.EncodeToString(mac.Sum(nil)))
	return req
}

// logFollower reads the lines appended to a file from the moment it is
// opened, woken by inotify rather than polling.
type logFollower struct {
	f       *os.File
	changed *os.File
	r       *bufio.Reader
	partial string
}

func followLog(path string) (*logFollower, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	f.Seek(0, io.SeekEnd)
	changed, err := watchWrites(path)
	if err != nil {
		f.Close()
		return nil, err
	}
	return &logFollower{f: f, changed: changed, r: bufio.NewReader(f)}, nil
}

// next returns the next whole line, or false once deadline has passed.
func (l *logFollower) next(deadline time.Time) (string, bool) {
	events := make([]byte, 4096)
	for {
		line, err := l.r.ReadString('\n')
		if err == nil {
			line = l.partial + line
			l.partial = ""
			return line, true
		}
		l.partial += line
		if !time.Now().Before(deadline) {
			return "", false
		}
		// A write between the read above and this wait is still queued on
		// the watch, so none is missed.
		l.changed.SetReadDeadline(deadline)
		l.changed.Read(events)
	}
}

func (l *logFollower) close() {
	l.changed.Close()
	l.f.Close()
}

// getJSON GETs url with the service token and decodes the reply into v.
func getJSON(c *http.Client, url, token string, v any) error {
	req, _ := http.NewRequest("GET", url, nil)
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := c.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("GET %s: %s", url, resp.Status)
	}
	return json.NewDecoder(resp.Body).Decode(v)
}

// The burst as signed issue_comment webhooks to a relay that delivers them
// to a dispatcher (and to whatever else registered). Timed from the moment
// all are let go: until the relay has answered every webhook, and until the
// dispatcher has logged a decision (assigned or queued) for every issue.
// Then the dispatcher's /slots and /queue, read with the service token,
// should account for all of them. One webhook the dispatcher only logs
// (action_run) goes through the whole path first, so that connections and
// caches being set up are not charged to the burst.
func runRelayBurst(relay, disp, watch string, n, base int) {
	secret := os.Getenv("TOLVEX_RELAY_SECRET")
	token := os.Getenv("TOLVEX_SERVICE_TOKEN")
	if secret == "" || disp == "" || watch == "" {
		fmt.Fprintln(os.Stderr, "burst -relay needs -dispatcher, -watch and TOLVEX_RELAY_SECRET")
		os.Exit(2)
	}
	follow, err := followLog(watch)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer follow.close()
	client := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}, Timeout: 60 * time.Second}
	runID := time.Now().UnixNano()
	send := func(req *http.Request) error {
		resp, err := client.Do(req)
		if err != nil {
			return err
		}
		io.Copy(io.Discard, resp.Body)
		resp.Body.Close()
		if resp.StatusCode >= 300 {
			return fmt.Errorf("relay answered %s", resp.Status)
		}
		return nil
	}

	warm := fmt.Sprintf(`{"action":"completed","run":{"id":%d,"status":"success","title":"warm-up","prettyref":"main","workflow_id":"ci.yml","html_url":"http://forge/bench/bench/actions/runs/1","repository":{"full_name":"bench/bench"}}}`, runID%1000000+1)
	if err := send(signedWebhook(relay, secret, "action_run_success", fmt.Sprintf("warm-%d", runID), warm)); err != nil {
		fmt.Fprintln(os.Stderr, "warm-up webhook:", err)
		os.Exit(1)
	}
	for warmed := false; !warmed; {
		line, ok := follow.next(time.Now().Add(30 * time.Second))
		if !ok {
			fmt.Fprintln(os.Stderr, "the dispatcher did not log the warm-up event within 30 s")
			os.Exit(1)
		}
		warmed = strings.Contains(line, "dispatcher: action_run event")
	}

	reqs := make([]*http.Request, n)
	for i := range reqs {
		issue := base + i
		body := fmt.Sprintf(`{"action":"created","issue":{"number":%d,"title":"bench"},"comment":{"id":%d,"body":"/claude run the benchmark","user":{"login":"alice"}},"repository":{"full_name":"bench/bench"}}`,
			issue, burstCommentID(issue))
		reqs[i] = signedWebhook(relay, secret, "issue_comment", fmt.Sprintf("burst-%d-%d", runID, i), body)
	}
	var wg sync.WaitGroup
	reply := make([]time.Duration, n)
	var failed int64
	start := make(chan struct{})
	var t0 time.Time
	var answeredMu sync.Mutex
	var answered time.Duration // the last answer, from t0
	for i := range reqs {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			<-start
			t := time.Now()
			if err := send(reqs[i]); err != nil {
				atomic.AddInt64(&failed, 1)
			}
			reply[i] = time.Since(t)
			answeredMu.Lock()
			if d := time.Since(t0); d > answered {
				answered = d
			}
			answeredMu.Unlock()
		}(i)
	}
	t0 = time.Now()
	close(start)

	// A decision per issue, as the dispatcher logs it.
	decidedAt := map[int]time.Duration{}
	var assigned, queued, refused int
	deadline := t0.Add(30 * time.Second)
	for len(decidedAt)+refused < n {
		line, ok := follow.next(deadline)
		if !ok {
			break
		}
		now := time.Since(t0)
		kind, issue := "", 0
		for _, k := range []string{"assigned", "queued"} {
			if i := strings.Index(line, "dispatcher: "+k+" issue="); i >= 0 {
				kind = k
				fmt.Sscanf(line[i+len("dispatcher: "+k+" issue="):], "%d", &issue)
			}
		}
		if kind == "" {
			if strings.Contains(line, "dispatcher: refusing") || strings.Contains(line, "dispatcher: queue full") ||
				strings.Contains(line, "from the forge failed") {
				refused++
			}
			continue
		}
		if _, seen := decidedAt[issue]; seen || issue < base || issue >= base+n {
			continue
		}
		decidedAt[issue] = now
		if kind == "assigned" {
			assigned++
		} else {
			queued++
		}
	}
	wg.Wait()

	// What the dispatcher says it holds.
	var slots struct {
		Slots map[string]struct {
			Status        string `json:"status"`
			AssignedIssue int    `json:"assigned_issue"`
		} `json:"slots"`
	}
	var queue []struct {
		Evt struct {
			Issue int `json:"issue"`
		} `json:"evt"`
	}
	inBurst := func(i int) bool { return i >= base && i < base+n }
	apiAssigned, apiQueued := -1, -1
	if err := getJSON(client, disp+"/slots", token, &slots); err != nil {
		fmt.Fprintln(os.Stderr, err)
	} else if err := getJSON(client, disp+"/queue", token, &queue); err != nil {
		fmt.Fprintln(os.Stderr, err)
	} else {
		apiAssigned, apiQueued = 0, 0
		for _, s := range slots.Slots {
			if s.Status != "free" && inBurst(s.AssignedIssue) {
				apiAssigned++
			}
		}
		for _, q := range queue {
			if inBurst(q.Evt.Issue) {
				apiQueued++
			}
		}
	}

	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	sort.Slice(reply, func(a, b int) bool { return reply[a] < reply[b] })
	decided := make([]time.Duration, 0, len(decidedAt))
	for _, d := range decidedAt {
		decided = append(decided, d)
	}
	sort.Slice(decided, func(a, b int) bool { return decided[a] < decided[b] })
	decidedMs := "nan" // not every issue was decided within the deadline
	if len(decided) == n {
		decidedMs = fmt.Sprintf("%.1f", ms(decided[n-1]))
	}
	answeredMu.Lock()
	defer answeredMu.Unlock()
	fmt.Printf("relayburst answered_ms %.1f reply_p50_ms %.1f reply_max_ms %.1f decided_ms %s decided_p50_ms %.1f failed %d assigned %d queued %d refused %d api_assigned %d api_queued %d\n",
		ms(answered), ms(reply[n/2]), ms(reply[n-1]), decidedMs, ms(median(decided)),
		failed, assigned, queued, refused, apiAssigned, apiQueued)
}

// The disk's share of a decision that is saved before it is answered: the
// time of one durable file replacement, taken one after another as serial
// decisions take them.
func runFsync(args []string) {
	fs := flag.NewFlagSet("fsync", flag.ExitOnError)
	dir := fs.String("dir", "", "directory on the disk to measure")
	n := fs.Int("n", 50, "replacements")
	size := fs.Int("bytes", 8192, "file size")
	fs.Parse(args)
	path := *dir + "/fsync-probe"
	data := bytes.Repeat([]byte("x"), *size)
	d := make([]time.Duration, 0, *n)
	var total time.Duration
	for i := 0; i < *n; i++ {
		t := time.Now()
		err := func() error {
			f, err := os.OpenFile(path+".tmp", os.O_WRONLY|os.O_CREATE|os.O_TRUNC, 0o600)
			if err != nil {
				return err
			}
			if _, err := f.Write(data); err != nil {
				f.Close()
				return err
			}
			if err := f.Sync(); err != nil {
				f.Close()
				return err
			}
			f.Close()
			if err := os.Rename(path+".tmp", path); err != nil {
				return err
			}
			df, err := os.Open(*dir)
			if err != nil {
				return err
			}
			defer df.Close()
			return df.Sync()
		}()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		d = append(d, time.Since(t))
		total += d[i]
	}
	os.Remove(path)
	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	fmt.Printf("fsync p50_ms %.2f max_ms %.2f total_ms %.1f\n", ms(median(d)), ms(pct(d, 1)), ms(total))
}

// ---- relay ----

// Signed comment webhooks to the relay (or, with -direct, wakeup events
// straight to one listener) from c senders: accepted per second, reply
// latency, and the time until the event's WAKEUP line is in -watch.
// watchWrites returns an inotify descriptor that becomes readable whenever
// path is written to; non-blocking, so reads wait in the runtime's poller and
// honour deadlines.
func watchWrites(path string) (*os.File, error) {
	fd, err := syscall.InotifyInit1(syscall.IN_NONBLOCK | syscall.IN_CLOEXEC)
	if err != nil {
		return nil, fmt.Errorf("inotify: %w", err)
	}
	if _, err := syscall.InotifyAddWatch(fd, path, syscall.IN_MODIFY); err != nil {
		syscall.Close(fd)
		return nil, fmt.Errorf("inotify %s: %w", path, err)
	}
	return os.NewFile(uintptr(fd), "inotify"), nil
}

func runHooks(args []string) {
	fs := flag.NewFlagSet("hooks", flag.ExitOnError)
	relay := fs.String("relay", "", "relay base URL")
	direct := fs.String("direct", "", "a listener's /wakeup URL: post events there instead")
	secret := fs.String("secret", "", "webhook secret")
	watch := fs.String("watch", "", "WAKEUP log of one registered listener")
	c := fs.Int("c", 1, "concurrent senders")
	d := fs.Duration("duration", 10*time.Second, "how long")
	rate := fs.Float64("rate", 0, "webhooks per second in all (0: as fast as they are answered)")
	warmup := fs.Duration("warmup", 0, "send for this long first without counting: a new client's first requests dial and warm up")
	fs.Parse(args)
	measureFrom := time.Now().Add(*warmup)

	var mu sync.Mutex
	sent := map[string]time.Time{}
	var e2e []time.Duration
	f, err := os.Open(*watch)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	f.Seek(0, io.SeekEnd)
	// Woken by the kernel when the log grows: polling it every few hundred
	// microseconds took more processor than the relay it was measuring.
	changed, err := watchWrites(*watch)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer changed.Close()
	stopTail := make(chan struct{})
	tailDone := make(chan struct{})
	go func() { // follows the log and matches each line to its send time
		defer close(tailDone)
		r := bufio.NewReader(f)
		var partial string
		events := make([]byte, 4096)
		for {
			line, err := r.ReadString('\n')
			if err != nil {
				partial += line
				select {
				case <-stopTail:
					return
				default:
				}
				// A write between the read above and this wait is still
				// queued on the watch, so none is missed.
				changed.SetReadDeadline(time.Now().Add(50 * time.Millisecond))
				changed.Read(events)
				continue
			}
			line = partial + line
			partial = ""
			i := strings.Index(line, "bench-")
			if i < 0 {
				continue
			}
			id := line[i:]
			if j := strings.IndexAny(id, `"\`); j >= 0 {
				id = id[:j]
			}
			now := time.Now()
			mu.Lock()
			if t0, ok := sent[id]; ok {
				if !t0.Before(measureFrom) {
					e2e = append(e2e, now.Sub(t0))
				}
				delete(sent, id)
			}
			mu.Unlock()
		}
	}()

	var reply []time.Duration
	var failed int64
	runID := time.Now().UnixNano()
	deadline := measureFrom.Add(*d)
	var wg sync.WaitGroup
	var seq int64
	for w := 0; w < *c; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			cl := &http.Client{Timeout: 30 * time.Second}
			var mine []time.Duration
			next := time.Now()
			for time.Now().Before(deadline) {
				if *rate > 0 { // paced: each sender its share of the rate
					time.Sleep(time.Until(next))
					next = next.Add(time.Duration(float64(*c) / *rate * float64(time.Second)))
				}
				// Unique across runs: the relay drops a delivery ID it has seen.
				id := fmt.Sprintf("bench-%d-%d", runID, atomic.AddInt64(&seq, 1))
				var req *http.Request
				if *direct != "" {
					body := fmt.Sprintf(`{"event":"issue_comment","repo":"bench/bench","issue":7,"title":"T","user":"ann","comment":%q}`, id)
					req, _ = http.NewRequest("POST", *direct, strings.NewReader(body))
				} else {
					body := fmt.Sprintf(`{"action":"created","issue":{"number":7,"title":"T"},"comment":{"body":%q,"user":{"login":"ann"}},"repository":{"full_name":"bench/bench"}}`, id)
					mac := hmac.New(sha256.New, []byte(*secret))
					mac.Write([]byte(body))
					req, _ = http.NewRequest("POST", *relay+"/hooks/forgejo", strings.NewReader(body))
					req.Header.Set("X-Forgejo-Event", "issue_comment")
					req.Header.Set("X-Forgejo-Delivery", id)
					req.Header.Set("X-Forgejo-Signature", hex.EncodeToString(mac.Sum(nil)))
				}
				req.Header.Set("Content-Type", "application/json")
				t0 := time.Now()
				mu.Lock()
				sent[id] = t0
				mu.Unlock()
				resp, err := cl.Do(req)
				if err != nil || resp.StatusCode >= 300 {
					if !t0.Before(measureFrom) {
						atomic.AddInt64(&failed, 1)
					}
					if resp != nil {
						resp.Body.Close()
					}
					continue
				}
				io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				if !t0.Before(measureFrom) {
					mine = append(mine, time.Since(t0))
				}
			}
			mu.Lock()
			reply = append(reply, mine...)
			mu.Unlock()
		}()
	}
	wg.Wait()
	elapsed := *d
	time.Sleep(2 * time.Second) // the last deliveries
	close(stopTail)
	<-tailDone
	mu.Lock()
	defer mu.Unlock()
	us := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	fmt.Printf("RESULT rps=%.1f p50_ms=%.3f p99_ms=%.3f e2e_p50_ms=%.3f e2e_p99_ms=%.3f seen=%d failed=%d\n",
		float64(len(reply))/elapsed.Seconds(), us(median(reply)), us(pct(reply, 0.99)),
		us(median(e2e)), us(pct(e2e, 0.99)), len(e2e), failed)
}
