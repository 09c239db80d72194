// vsphere-sim: the vSphere web-services endpoint of a simulated host.
//
// It runs the library's vCenter simulator (service content, login, current time, logout,
// faults) and adds the changed-area query, answered from the simulated host that host.json
// describes (see sim/README.md). It listens on 127.0.0.1 only, prints its /sdk URL as the
// first line on standard output once it accepts connections, and stops on SIGTERM or SIGINT.
//
//	vsphere-sim -host host.json -tlscert cert.pem -tlskey key.pem [-port N]
//	vsphere-sim -host host.json -plain [-port N]
//
// -page-length sets how many bytes of the disk one changed-area answer covers, so that a
// client has to page; -fail-offset makes the query at that start offset fail; -calls names a
// file that receives the name of every SOAP method asked for, one per line (never its
// arguments, which may hold a password); -headers names a file that receives, per SOAP
// request, one JSON line with the method, the request's Content-Type, SOAPAction and Cookie
// headers, and the Set-Cookie headers of the answer. -endless names a SOAP method whose answer
// never ends: the start of an envelope, then blanks until the client goes away. -dense names a
// SOAP method whose answers hold as many elements as -dense-bytes allows: the simulator's
// answer with empty elements added at the end of its returnval, -dense-bytes long in all.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"encoding/xml"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"net/url"
	"os"
	"os/signal"
	"strconv"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
)

func main() {
	hostPath := flag.String("host", "", "simulated host description (host.json)")
	port := flag.Int("port", 0, "port on 127.0.0.1; 0 picks a free one")
	certFile := flag.String("tlscert", "", "PEM certificate to serve TLS with")
	keyFile := flag.String("tlskey", "", "PEM private key of -tlscert")
	plain := flag.Bool("plain", false, "serve plain HTTP instead of TLS")
	pageLength := flag.Int64("page-length", 64<<20, "bytes of the disk covered by one changed-area answer")
	failOffset := flag.Int64("fail-offset", -1, "a changed-area query at this start offset fails (-1: never)")
	callsPath := flag.String("calls", "", "file to append the name of every SOAP method received to")
	headersPath := flag.String("headers", "", "file to append the headers of every SOAP exchange to, as JSON lines")
	endless := flag.String("endless", "", "a SOAP method whose answer never ends")
	dense := flag.String("dense", "", "a SOAP method whose answers are filled with empty elements")
	denseBytes := flag.Int("dense-bytes", 128<<20, "the length of the -dense method's answers")
	flag.Parse()

	if *hostPath == "" {
		log.Fatal("-host is required")
	}
	if *plain != (*certFile == "" && *keyFile == "") || (!*plain && (*certFile == "" || *keyFile == "")) {
		log.Fatal("give either -tlscert and -tlskey, or -plain")
	}
	if *pageLength <= 0 {
		log.Fatal("-page-length must be positive")
	}
	if *port < 0 || *port > 65535 {
		log.Fatal("-port out of range")
	}

	host, err := loadHostFile(*hostPath)
	if err != nil {
		log.Fatal(err)
	}
	desc, _ := host.current()

	// The stock inventory holds no machines of its own, so that no id of its making
	// stands beside the ones of host.json.
	model := simulator.VPX()
	model.Machine = 0
	model.Datastore = 0
	if err := model.Create(); err != nil {
		log.Fatal(err)
	}
	defer model.Remove()

	svc := model.Service
	svc.Listen = &url.URL{User: url.UserPassword(desc.User, desc.Password)}
	svc.RegisterSDK(simulator.Map)

	vms := &machines{host: host, opts: queryOptions{pageLength: *pageLength, failOffset: *failOffset}, seen: map[string]bool{}}
	vms.register(desc)

	var calls, headers *callLog
	if *callsPath != "" {
		if calls, err = openCallLog(*callsPath); err != nil {
			log.Fatal(err)
		}
	}
	if *headersPath != "" {
		if headers, err = openCallLog(*headersPath); err != nil {
			log.Fatal(err)
		}
	}

	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if d, err := host.current(); err == nil {
			vms.register(d)
		}
		if (calls == nil && headers == nil && *endless == "" && *dense == "") || r.Method != http.MethodPost {
			svc.ServeMux.ServeHTTP(w, r)
			return
		}
		body, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, "", http.StatusBadRequest)
			return
		}
		method := soapMethod(body)
		if calls != nil {
			calls.record(method)
		}
		if *endless != "" && method == *endless {
			answerEndlessly(w)
			return
		}
		r.Body = io.NopCloser(bytes.NewReader(body))
		if *dense != "" && method == *dense {
			answerDensely(svc.ServeMux, w, r, *denseBytes)
		} else {
			svc.ServeMux.ServeHTTP(w, r)
		}
		if headers != nil {
			line, _ := json.Marshal(exchangeHeaders{
				Method:      method,
				ContentType: r.Header.Values("Content-Type"),
				SoapAction:  r.Header.Values("SOAPAction"),
				Cookie:      r.Header.Values("Cookie"),
				SetCookie:   w.Header().Values("Set-Cookie"),
			})
			headers.record(string(line))
		}
	})

	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(*port)))
	if err != nil {
		log.Fatal(err)
	}
	server := &http.Server{Handler: handler, ReadHeaderTimeout: 30 * time.Second}
	scheme := "http"
	if !*plain {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatal(err)
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}})
		scheme = "https"
	}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	served := make(chan error, 1)
	go func() { served <- server.Serve(ln) }()

	fmt.Printf("%s://%s/sdk\n", scheme, ln.Addr())
	os.Stdout.Sync()

	select {
	case <-stop:
		ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
		defer cancel()
		if err := server.Shutdown(ctx); err != nil {
			log.Printf("shutdown: %v", err)
		}
	case err := <-served:
		log.Printf("serve: %v", err)
		model.Remove()
		os.Exit(1)
	}
}

// machines registers the host's virtual machines with the simulator, also those that the
// host gains while the endpoint runs.
type machines struct {
	host *hostFile
	opts queryOptions

	mu   sync.Mutex
	seen map[string]bool // GUARDED_BY(mu)
}

func (m *machines) register(d *hostDesc) {
	m.mu.Lock()
	defer m.mu.Unlock()
	for i := range d.VMs {
		v := &d.VMs[i]
		if m.seen[v.MoRef] {
			continue
		}
		m.seen[v.MoRef] = true
		simulator.Map.Put(newChangeTrackedVM(m.host, m.opts, v))
	}
}

// soapMethod names the first element inside the SOAP body: the method asked for.
func soapMethod(body []byte) string {
	d := xml.NewDecoder(bytes.NewReader(body))
	inBody := false
	for {
		tok, err := d.Token()
		if err != nil {
			return "?"
		}
		if se, ok := tok.(xml.StartElement); ok {
			if inBody {
				return se.Name.Local
			}
			inBody = se.Name.Local == "Body"
		}
	}
}

// answerEndlessly starts an answer and never ends it: blanks until a write fails (the client
// went away, or the server shuts down).
func answerEndlessly(w http.ResponseWriter) {
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusOK)
	io.WriteString(w, `<?xml version="1.0" encoding="UTF-8"?>`+
		`<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>`)
	blanks := bytes.Repeat([]byte(" "), 65536)
	for {
		if _, err := w.Write(blanks); err != nil {
			return
		}
	}
}

// answerDensely answers as h does, with empty elements added before the end of the answer's
// returnval (and blanks for what they leave over) so that the answer is exactly size bytes. An
// answer without a returnval, or one longer than size already, goes out as it is.
func answerDensely(h http.Handler, w http.ResponseWriter, r *http.Request, size int) {
	rec := httptest.NewRecorder()
	h.ServeHTTP(rec, r)
	answer := rec.Body.Bytes()
	for name, values := range rec.Header() {
		w.Header()[name] = values
	}
	end := bytes.LastIndex(answer, []byte("</returnval>"))
	room := size - len(answer)
	if end < 0 || room < 0 {
		w.WriteHeader(rec.Code)
		w.Write(answer)
		return
	}
	w.Header().Set("Content-Length", strconv.Itoa(size))
	w.WriteHeader(rec.Code)
	w.Write(answer[:end])
	w.Write(bytes.Repeat([]byte("<a/>"), room/4))
	w.Write(bytes.Repeat([]byte(" "), room%4))
	w.Write(answer[end:])
}

// exchangeHeaders is one line of the -headers file.
type exchangeHeaders struct {
	Method      string   `json:"method"`
	ContentType []string `json:"contentType"`
	SoapAction  []string `json:"soapAction"`
	Cookie      []string `json:"cookie"`
	SetCookie   []string `json:"setCookie"`
}

type callLog struct {
	mu sync.Mutex
	f  *os.File // GUARDED_BY(mu)
}

func openCallLog(path string) (*callLog, error) {
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return nil, err
	}
	return &callLog{f: f}, nil
}

func (c *callLog) record(method string) {
	c.mu.Lock()
	defer c.mu.Unlock()
	fmt.Fprintln(c.f, method)
}
