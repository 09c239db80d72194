package main

import (
	"os"
	"path/filepath"
	"reflect"
	"testing"
)

func TestMergeAndPage(t *testing.T) {
	merged := mergeAreas([]area{{300, 100}, {0, 100}, {50, 100}, {150, 10}, {1000, 0}, {390, 20}})
	want := []area{{0, 160}, {300, 110}}
	if !reflect.DeepEqual(merged, want) {
		t.Fatalf("merge: got %v, want %v", merged, want)
	}
	cases := []struct {
		start, length int64
		want          []area
	}{
		{0, 100, []area{{0, 100}}},
		{100, 250, []area{{100, 60}, {300, 50}}},
		{160, 140, nil},
		{350, 1000, []area{{350, 60}}},
	}
	for _, c := range cases {
		if got := page(merged, c.start, c.length); !reflect.DeepEqual(got, c.want) {
			t.Errorf("page(%d, %d): got %v, want %v", c.start, c.length, got, c.want)
		}
	}
}

func TestChangedSince(t *testing.T) {
	l := changeLog{Epochs: []changeEpoch{
		{"a/1", []area{{0, 4096}}},
		{"a/2", []area{{8192, 4096}}},
		{"a/3", []area{{4096, 4096}, {65536, 512}}},
	}}
	cases := []struct {
		id      string
		want    []area
		unknown bool
	}{
		{"a/1", []area{{4096, 8192}, {65536, 512}}, false},
		{"a/2", []area{{4096, 4096}, {65536, 512}}, false},
		{"a/3", nil, false},
		{"a/4", nil, true},
		{"", nil, true},
	}
	for _, c := range cases {
		got, err := l.changedSince(c.id)
		if (err == errUnknownChangeID) != c.unknown || !reflect.DeepEqual(got, c.want) {
			t.Errorf("changedSince(%q): got %v, %v; want %v, unknown=%v", c.id, got, err, c.want, c.unknown)
		}
	}
}

func TestDiskAreasOfSparseFile(t *testing.T) {
	dir := t.TempDir()
	files := diskFiles{Flat: filepath.Join(dir, "d-flat.vmdk"), ChangeLog: filepath.Join(dir, "d.changelog.json")}
	f, err := os.Create(files.Flat)
	if err != nil {
		t.Fatal(err)
	}
	const mib = 1 << 20
	if err := f.Truncate(8 * mib); err != nil {
		t.Fatal(err)
	}
	block := make([]byte, 64<<10)
	for i := range block {
		block[i] = 1
	}
	for _, off := range []int64{mib, mib + 64<<10, 5 * mib} {
		if _, err := f.WriteAt(block, off); err != nil {
			t.Fatal(err)
		}
	}
	f.Close()
	log := `{"epochs":[{"changeId":"x/1","areas":[]},{"changeId":"x/2","areas":[{"start":7340032,"length":4194304}]}]}`
	if err := os.WriteFile(files.ChangeLog, []byte(log), 0o644); err != nil {
		t.Fatal(err)
	}

	const whole = int64(1) << 62
	all, capacity, err := diskAreas(files, "*", 0, whole)
	if err != nil || capacity != 8*mib {
		t.Fatalf("*: %v, capacity %d", err, capacity)
	}
	if want := []area{{mib, 128 << 10}, {5 * mib, 64 << 10}}; !reflect.DeepEqual(all, want) {
		t.Errorf("*: got %v, want %v", all, want)
	}
	// A page holds only what lies inside it; areas crossing its edges are cut there.
	pages := []struct {
		start, length int64
		want          []area
	}{
		{mib + 32<<10, 5 * mib, []area{{mib + 32<<10, 96 << 10}, {5 * mib, 64 << 10}}},
		{0, mib + 16<<10, []area{{mib, 16 << 10}}},
		{2 * mib, 3 * mib, nil},
		{8 * mib, mib, nil},
		{9 * mib, mib, nil},
	}
	for _, p := range pages {
		got, _, err := diskAreas(files, "*", p.start, p.length)
		if err != nil || !reflect.DeepEqual(got, p.want) {
			t.Errorf("* page (%d, %d): got %v, %v; want %v", p.start, p.length, got, err, p.want)
		}
	}
	// Areas recorded past the end of the disk are cut at its capacity.
	changed, _, err := diskAreas(files, "x/1", 0, whole)
	if want := []area{{7 * mib, mib}}; err != nil || !reflect.DeepEqual(changed, want) {
		t.Errorf("x/1: got %v, %v; want %v", changed, err, want)
	}
	if changed, _, err := diskAreas(files, "x/1", 7*mib+512, 4096); err != nil || !reflect.DeepEqual(changed, []area{{7*mib + 512, 4096}}) {
		t.Errorf("x/1 page: got %v, %v", changed, err)
	}
	if _, _, err := diskAreas(files, "x/0", 0, whole); err != errUnknownChangeID {
		t.Errorf("x/0: got %v, want the unknown change id", err)
	}
}
