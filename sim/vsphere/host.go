package main

// The simulated host description (host.json, see sim/README.md): the datastores, the
// virtual machines with their snapshots, and the disks of each.

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"
)

type hostDisk struct {
	Key  int32  `json:"key"`
	Path string `json:"path"`
}

type hostSnapshot struct {
	MoRef string     `json:"moRef"`
	Disks []hostDisk `json:"disks"`
}

type hostVM struct {
	MoRef     string         `json:"moRef"`
	Name      string         `json:"name"`
	Disks     []hostDisk     `json:"disks"`
	Snapshots []hostSnapshot `json:"snapshots"`
}

type hostDesc struct {
	User       string            `json:"user"`
	Password   string            `json:"password"`
	Thumbprint string            `json:"thumbprint"`
	Datastores map[string]string `json:"datastores"`
	VMs        []hostVM          `json:"vms"`
}

func (h *hostDesc) vm(moRef string) *hostVM {
	for i := range h.VMs {
		if h.VMs[i].MoRef == moRef {
			return &h.VMs[i]
		}
	}
	return nil
}

func (v *hostVM) snapshot(moRef string) *hostSnapshot {
	for i := range v.Snapshots {
		if v.Snapshots[i].MoRef == moRef {
			return &v.Snapshots[i]
		}
	}
	return nil
}

func findDisk(disks []hostDisk, key int32) *hostDisk {
	for i := range disks {
		if disks[i].Key == key {
			return &disks[i]
		}
	}
	return nil
}

// diskFiles are the files of one flat disk: "[ds] dir/name.vmdk" is the descriptor
// <ds>/dir/name.vmdk, its data <ds>/dir/name-flat.vmdk and its change log
// <ds>/dir/name.changelog.json.
type diskFiles struct {
	Descriptor string
	Flat       string
	ChangeLog  string
}

// resolve maps a datastore path onto the datastore folders of the host.
func (h *hostDesc) resolve(dsPath string) (diskFiles, error) {
	var f diskFiles
	rest := strings.TrimSpace(dsPath)
	if !strings.HasPrefix(rest, "[") {
		return f, fmt.Errorf("not a datastore path: %q", dsPath)
	}
	end := strings.Index(rest, "]")
	if end < 0 {
		return f, fmt.Errorf("not a datastore path: %q", dsPath)
	}
	ds := rest[1:end]
	file := strings.TrimSpace(rest[end+1:])
	root, ok := h.Datastores[ds]
	if !ok {
		return f, fmt.Errorf("unknown datastore %q in %q", ds, dsPath)
	}
	clean := filepath.Clean("/" + file)
	if clean == "/" || !strings.HasSuffix(clean, ".vmdk") {
		return f, fmt.Errorf("not a disk path: %q", dsPath)
	}
	base := strings.TrimSuffix(filepath.Join(root, clean), ".vmdk")
	f.Descriptor = base + ".vmdk"
	f.Flat = base + "-flat.vmdk"
	f.ChangeLog = base + ".changelog.json"
	return f, nil
}

// hostFile keeps the description current: the file is read again whenever its size or
// modification time changes, so that a host changed by the test tool while the endpoint
// runs (new changes, new snapshots) is answered as it now stands.
type hostFile struct {
	path string

	mu    sync.Mutex
	desc  *hostDesc // GUARDED_BY(mu)
	mtime time.Time // GUARDED_BY(mu)
	size  int64     // GUARDED_BY(mu)
}

func loadHostFile(path string) (*hostFile, error) {
	h := &hostFile{path: path}
	if _, err := h.current(); err != nil {
		return nil, err
	}
	return h, nil
}

// current returns the description as the file now stands. A file that cannot be read
// again keeps the last good description in use and reports the error.
func (h *hostFile) current() (*hostDesc, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	st, err := os.Stat(h.path)
	if err != nil {
		return h.desc, err
	}
	if h.desc != nil && st.ModTime().Equal(h.mtime) && st.Size() == h.size {
		return h.desc, nil
	}
	data, err := os.ReadFile(h.path)
	if err != nil {
		return h.desc, err
	}
	d := new(hostDesc)
	if err := json.Unmarshal(data, d); err != nil {
		return h.desc, fmt.Errorf("%s: %v", h.path, err)
	}
	h.desc, h.mtime, h.size = d, st.ModTime(), st.Size()
	return d, nil
}
