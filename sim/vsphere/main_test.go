package main

import (
	"io"
	"net/http"
	"net/http/httptest"
	"testing"
)

// A dense answer is the usual one with empty elements (and blanks for what they leave over)
// before the end of its returnval, exactly as long as asked; a fault, or an answer that is
// longer already, goes out as it is. Status and headers stay the handler's.
func TestAnswerDensely(t *testing.T) {
	const answer = `<Envelope><Body><R><returnval><length>1</length></returnval></R></Body></Envelope>`
	const fault = `<Envelope><Body><Fault><faultstring>no</faultstring></Fault></Body></Envelope>`
	cases := []struct {
		answer string
		status int
		size   int
		want   string
	}{
		{answer, http.StatusOK, len(answer) + 9,
			`<Envelope><Body><R><returnval><length>1</length><a/><a/> </returnval></R></Body></Envelope>`},
		{answer, http.StatusOK, len(answer), answer},
		{answer, http.StatusOK, len(answer) - 1, answer},
		{fault, http.StatusInternalServerError, 1000, fault},
	}
	for _, c := range cases {
		h := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Type", "text/xml")
			w.WriteHeader(c.status)
			io.WriteString(w, c.answer)
		})
		rec := httptest.NewRecorder()
		answerDensely(h, rec, httptest.NewRequest(http.MethodPost, "/sdk", nil), c.size)
		if got := rec.Body.String(); got != c.want {
			t.Errorf("size %d: got %q, want %q", c.size, got, c.want)
		}
		if rec.Code != c.status || rec.Header().Get("Content-Type") != "text/xml" {
			t.Errorf("size %d: status %d, headers %v", c.size, rec.Code, rec.Header())
		}
	}
}
