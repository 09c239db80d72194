package main

// The virtual machines of the simulated host as managed objects of the simulator, under the
// ids that host.json gives them, with the changed-area query that the stock simulator lacks.

import (
	"errors"
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// queryOptions shape the changed-area answers of every machine.
type queryOptions struct {
	// pageLength is the most bytes of the disk that one answer covers.
	pageLength int64
	// failOffset, when not negative, makes a query at exactly that start offset fail.
	failOffset int64
}

type changeTrackedVM struct {
	mo.VirtualMachine

	host *hostFile
	opts queryOptions
}

func newChangeTrackedVM(host *hostFile, opts queryOptions, v *hostVM) *changeTrackedVM {
	vm := &changeTrackedVM{host: host, opts: opts}
	vm.Self = types.ManagedObjectReference{Type: "VirtualMachine", Value: v.MoRef}
	vm.Name = v.Name
	return vm
}

func invalidArgument(property string) *soap.Fault {
	return simulator.Fault("A specified parameter was not correct: "+property,
		&types.InvalidArgument{InvalidProperty: property})
}

func systemError(reason string) *soap.Fault {
	return simulator.Fault("A general system error occurred: "+reason, &types.SystemError{Reason: reason})
}

func notFound(ref types.ManagedObjectReference) *soap.Fault {
	return simulator.Fault(fmt.Sprintf("The object '%s' has already been deleted or has not been completely created", ref),
		&types.ManagedObjectNotFound{Obj: ref})
}

// QueryChangedDiskAreas answers one page: the areas inside [StartOffset, StartOffset+n)
// where n is the page length, or less at the end of the disk.
func (vm *changeTrackedVM) QueryChangedDiskAreas(req *types.QueryChangedDiskAreas) soap.HasFault {
	body := new(methods.QueryChangedDiskAreasBody)
	info, fault := vm.changedAreas(req)
	if fault != nil {
		body.Fault_ = fault
		return body
	}
	body.Res = &types.QueryChangedDiskAreasResponse{Returnval: *info}
	return body
}

func (vm *changeTrackedVM) changedAreas(req *types.QueryChangedDiskAreas) (*types.DiskChangeInfo, *soap.Fault) {
	desc, err := vm.host.current()
	if desc == nil {
		return nil, systemError(err.Error())
	}
	v := desc.vm(vm.Self.Value)
	if v == nil {
		return nil, notFound(vm.Self)
	}
	disks := v.Disks
	if req.Snapshot != nil {
		s := v.snapshot(req.Snapshot.Value)
		if s == nil || req.Snapshot.Type != "VirtualMachineSnapshot" {
			return nil, notFound(*req.Snapshot)
		}
		disks = s.Disks
	}
	d := findDisk(disks, req.DeviceKey)
	if d == nil {
		return nil, invalidArgument("deviceKey")
	}
	files, err := desc.resolve(d.Path)
	if err != nil {
		return nil, systemError(err.Error())
	}
	if vm.opts.failOffset >= 0 && req.StartOffset == vm.opts.failOffset {
		return nil, systemError(fmt.Sprintf("simulated failure at offset %d", req.StartOffset))
	}
	areas, capacity, err := diskAreas(files, req.ChangeId, req.StartOffset, vm.opts.pageLength)
	if errors.Is(err, errUnknownChangeID) {
		return nil, invalidArgument("changeId")
	}
	if err != nil {
		return nil, systemError(err.Error())
	}
	if req.StartOffset < 0 || req.StartOffset > capacity {
		return nil, invalidArgument("startOffset")
	}
	n := capacity - req.StartOffset
	if n > vm.opts.pageLength {
		n = vm.opts.pageLength
	}
	info := &types.DiskChangeInfo{StartOffset: req.StartOffset, Length: n}
	for _, a := range areas {
		info.ChangedArea = append(info.ChangedArea, types.DiskChangeExtent{Start: a.Start, Length: a.Length})
	}
	return info, nil
}
