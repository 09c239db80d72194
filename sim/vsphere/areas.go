package main

// The areas a changed-area query reports: every allocated area of the disk for the change
// id "*", otherwise the areas that the disk's change log records after the given change id.

import (
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"sort"
	"syscall"
)

type area struct {
	Start  int64 `json:"start"`
	Length int64 `json:"length"`
}

type changeEpoch struct {
	ChangeID string `json:"changeId"`
	Areas    []area `json:"areas"`
}

type changeLog struct {
	Epochs []changeEpoch `json:"epochs"`
}

// errUnknownChangeID: the change id names no epoch of the disk's change log.
var errUnknownChangeID = errors.New("unknown change id")

// lseek whence values for sparse files (Linux).
const (
	seekData = 3
	seekHole = 4
)

// allocatedAreas lists the data areas of an open sparse file inside [from, to) as the file
// system reports them, in ascending order; areas that cross `to` are cut there. Only the range
// is looked at: on tmpfs every seek for a hole walks the pages of the data before it.
func allocatedAreas(f *os.File, from, to int64) ([]area, error) {
	var out []area
	for off := from; off < to; {
		data, err := f.Seek(off, seekData)
		if errors.Is(err, syscall.ENXIO) {
			break
		}
		if err != nil {
			return nil, err
		}
		if data >= to {
			break
		}
		hole, err := f.Seek(data, seekHole)
		if err != nil {
			return nil, err
		}
		if hole <= data {
			return nil, fmt.Errorf("%s: no hole after data at %d", f.Name(), data)
		}
		if hole > to {
			hole = to
		}
		out = append(out, area{data, hole - data})
		off = hole
	}
	return out, nil
}

func readChangeLog(path string) (*changeLog, error) {
	data, err := os.ReadFile(path)
	if errors.Is(err, os.ErrNotExist) {
		return &changeLog{}, nil
	}
	if err != nil {
		return nil, err
	}
	l := new(changeLog)
	if err := json.Unmarshal(data, l); err != nil {
		return nil, fmt.Errorf("%s: %v", path, err)
	}
	return l, nil
}

// changedSince is the union of the areas of every epoch after the one named changeID.
func (l *changeLog) changedSince(changeID string) ([]area, error) {
	for i, e := range l.Epochs {
		if e.ChangeID != changeID {
			continue
		}
		var all []area
		for _, later := range l.Epochs[i+1:] {
			all = append(all, later.Areas...)
		}
		return mergeAreas(all), nil
	}
	return nil, errUnknownChangeID
}

// mergeAreas sorts areas and joins those that overlap or touch; empty areas go.
func mergeAreas(in []area) []area {
	var as []area
	for _, a := range in {
		if a.Length > 0 {
			as = append(as, a)
		}
	}
	sort.Slice(as, func(i, j int) bool { return as[i].Start < as[j].Start })
	var out []area
	for _, a := range as {
		if n := len(out); n > 0 && a.Start <= out[n-1].Start+out[n-1].Length {
			if end := a.Start + a.Length; end > out[n-1].Start+out[n-1].Length {
				out[n-1].Length = end - out[n-1].Start
			}
			continue
		}
		out = append(out, a)
	}
	return out
}

// page cuts the part [start, start+length) out of sorted, merged areas; areas that cross
// its edges are split there.
func page(as []area, start, length int64) []area {
	end := start + length
	var out []area
	for _, a := range as {
		s, e := a.Start, a.Start+a.Length
		if s < start {
			s = start
		}
		if e > end {
			e = end
		}
		if s < e {
			out = append(out, area{s, e - s})
		}
	}
	return out
}

// diskAreas gives the areas of a disk for a change id inside the page [start, start+length),
// cut at the disk's capacity, and that capacity in bytes (the size of its flat file). A page
// that starts outside the disk holds no areas.
func diskAreas(files diskFiles, changeID string, start, length int64) ([]area, int64, error) {
	f, err := os.Open(files.Flat)
	if err != nil {
		return nil, 0, err
	}
	defer f.Close()
	st, err := f.Stat()
	if err != nil {
		return nil, 0, err
	}
	size := st.Size()
	end := start + length
	if end > size || end < start {
		end = size
	}
	if changeID == "*" {
		if start < 0 || start >= end {
			return nil, size, nil
		}
		as, err := allocatedAreas(f, start, end)
		return as, size, err
	}
	l, err := readChangeLog(files.ChangeLog)
	if err != nil {
		return nil, 0, err
	}
	changed, err := l.changedSince(changeID)
	if err != nil {
		return nil, 0, err
	}
	return page(changed, start, end-start), size, nil
}
