/*
 * Tests the connection layer against a simulated disk library. The fixture writes a host
 * description into a temporary directory and starts the simulator with it. Each test builds
 * connection parameters from that host, connects with NewConn or NewHostedConn, and checks the
 * returned errors, disks and captured log lines. The log capture is shared by the whole process,
 * so tests clear it just before the step whose lines they check.
 */
#include <gtest/gtest.h>

#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::SimHost;
using testing::SimLibrary;
using testing::TempDir;

class ServerConn : public ::testing::Test {
 protected:
  // Any extra simulator settings go on the lines after the host line; a failed Start reports the
  // captured log.
  void start(const std::string& extra = "") {
    sim_ = std::make_unique<SimLibrary>("sim.host = " + host_.hostFile + "\n" + extra);
    ASSERT_FALSE(sim_->Start()) << LogCapture::Get().Dump();
  }
  // The simulated library is dropped here, while the host files it was given still exist.
  void TearDown() override { sim_.reset(); }

  // Declared before host_ because host_ is built from it, and members are initialised in
  // declaration order.
  TempDir dir_;
  SimHost host_{dir_};
  std::unique_ptr<SimLibrary> sim_;
};

TEST(ConnParams, TextForms) {
  ConnParams p;
  p.VmMoId = "vm-42";
  p.VmName = "db01";
  p.ServerName = "vc.example.test";
  p.Port = 443;
  p.UserName = "admin";
  p.Password = "hunter2";
  // The text is the VM id, then "@server:port", then the VM name, the snapshot only when set, and
  // the user; the password never appears.
  EXPECT_EQ(p.String(), "vm-42@vc.example.test:443(db01),(User:admin)");
  p.SnapshotRef = "snapshot-7";
  EXPECT_EQ(p.String(), "vm-42@vc.example.test:443(db01),(Snapshot:snapshot-7),(User:admin)");
  EXPECT_EQ(Sprintf("%v", p), p.String());
}

TEST_F(ServerConn, ConnectsOpensTheVmDiskAndDisconnects) {
  start();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  ConnParams p = host_.params();
  p.ReadOnly = true;
  p.TransportModes = "hotadd:nbd:nbdssl";
  auto [conn, err] = NewConn(&p, false);
  ASSERT_FALSE(err) << err.Error() << log.Dump();
  EXPECT_TRUE(log.Has("[I] Start to connect to virtual machine vm-42@vc.example.test:443(db01),(User:" +
                      std::string(SimHost::kUser) + ") ..."));
  EXPECT_TRUE(log.Has("[I] Virtual machine " + p.String() + ",(Handle:0x")) << log.Dump();

  // The first requested mode that the host offers.
  auto [disk, derr] = conn->Open("[datastore1] db01/db01.vmdk", FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(derr) << derr.Error();
  EXPECT_EQ(disk->GetTransportMode(), "nbd");
  std::string data = testing::randomBytes(4096, 3);
  // Byte offset 8192 is sector 16 (8192 / 512), and 4096 bytes are 8 sectors, so the read at
  // sector 16 for 8 sectors returns exactly these bytes; 0, 0 asks for no retries.
  testing::pwriteFile(host_.dataPath, 8192, data);
  std::string back(4096, '\0');
  ASSERT_FALSE(disk->ReadSector(16, 8, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, 0, 0));
  EXPECT_EQ(back, data);
  // Only the VM's own disks.
  auto [other, oerr] = conn->Open("[datastore1] db01/db01-snapshot-7.vmdk", FLAG_OPEN_READ_ONLY);
  ASSERT_TRUE(oerr);
  // Without a snapshot reference the snapshot's disk does not belong to the connection.
  EXPECT_EQ(oerr.Code(), "evddk-31009");
  EXPECT_FALSE(disk->Close());

  log.Clear();
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(log.Has("[I] Start to disconnect virtual machine " + p.String() + ",(Handle:0x"));
  // Close logs its start, the clean-up and the disconnect, in that order of calls.
  EXPECT_TRUE(log.Has("[I] Cleanup succeeded on 0 virtual machines."));
  EXPECT_TRUE(log.Has("[I] Virtual machine " + p.String() + " was disconnected successfully."));
  EXPECT_FALSE(log.Has("End access")) << "no identity, no end of access";
  log.Clear();
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(log.Lines().empty()) << "a second close does nothing";
}

TEST_F(ServerConn, SnapshotConnectionReachesTheSnapshotDisks) {
  start();
  ConnParams p = host_.params();
  // With a snapshot reference the situation is reversed: the snapshot's disk opens and the live
  // disk is refused with the same code.
  p.SnapshotRef = "snapshot-7";
  auto [conn, err] = NewConn(&p, false);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_NE(conn->String().find("(Snapshot:snapshot-7)"), std::string::npos);
  auto [disk, derr] = conn->Open("[datastore1] db01/db01-snapshot-7.vmdk", FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(derr) << derr.Error();
  EXPECT_EQ(disk->GetTransportMode(), "nbdssl");
  disk->Close();
  auto [live, lerr] = conn->Open("[datastore1] db01/db01.vmdk", FLAG_OPEN_READ_ONLY);
  ASSERT_TRUE(lerr);
  EXPECT_EQ(lerr.Code(), "evddk-31009");
}

TEST_F(ServerConn, ConnectFailuresNeverShowThePassword) {
  // The host offers only nbdssl, so the "hotadd:nbd" case shares no mode with it.
  start("sim.transportModes = nbdssl");
  struct Case {
    const char* name;
    void (*change)(ConnParams*);
    std::string code;
  } cases[] = {
      {"wrong password", [](ConnParams* p) { p->Password = "not-the-password"; }, "evddk-31004"},
      {"wrong user", [](ConnParams* p) { p->UserName = "root"; }, "evddk-31004"},
      {"wrong thumbprint", [](ConnParams* p) { p->ThumbPrint = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33"; },
       "evddk-31005"},
      {"no thumbprint", [](ConnParams* p) { p->ThumbPrint.clear(); }, "evddk-31005"},
      {"unknown VM", [](ConnParams* p) { p->VmMoId = "vm-1"; }, "evddk-31006"},
      {"unknown snapshot", [](ConnParams* p) { p->SnapshotRef = "snapshot-1"; }, "evddk-31007"},
      {"no offered transport", [](ConnParams* p) { p->TransportModes = "hotadd:nbd"; }, "evddk-31008"},
  };
  LogCapture& log = LogCapture::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p = host_.params();
    c.change(&p);
    log.Clear();
    auto [conn, err] = NewConn(&p, false);
    // A failed connect gives no connection, and the error line shows the changed parameters
    // through their text form.
    EXPECT_EQ(conn, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_TRUE(log.Has("[E] Virtual machine " + p.String() + " could not be connected. Error:" + err.Error()))
        << log.Dump();
    // Every line is checked for both the real and the wrong password, whichever of them the case
    // used.
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.text.find(SimHost::kPassword), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("not-the-password"), std::string::npos) << l.text;
    }
  }
}

TEST_F(ServerConn, PrepareForAccessTolerance) {
  struct Case {
    uint64_t prepare;  // what the host answers
    bool vmc;
    std::string code;  // empty: connects
    bool endsAccess;   // Close ends the access
  } cases[] = {
      {0, false, "", true},
      {20, false, "", false},
      {3014, true, "", false},
      {3014, false, "evddk-3014", false},
      {(uint64_t{7} << 32) | 20, false, "", false},
      {31004, true, "evddk-31004", false},
  };
  // Each case runs its own simulator, so the fixture's start is not used. The host's answer 0
  // succeeds, and Close then ends the access. Answer 20 is tolerated without an end of access.
  // 3014 is tolerated only when vmc is true. (7 << 32) | 20 behaves as 20, since only the low 16
  // bits count. 31004 fails even with vmc.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.prepare << " vmc=" << c.vmc);
    SimLibrary sim("sim.host = " + host_.hostFile + "\nsim.prepareForAccessError = " + std::to_string(c.prepare));
    ASSERT_FALSE(sim.Start());
    ConnParams p = host_.params();
    // An identity is set so that ending the access on Close is possible at all.
    p.Identity = "zelvane-backup";
    LogCapture& log = LogCapture::Get();
    log.Clear();
    auto [conn, err] = NewConn(&p, c.vmc);
    if (!c.code.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Code(), c.code);
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(log.Has("[I] End access succeeded on virtual machine " + p.String()), c.endsAccess) << log.Dump();
  }
}

TEST_F(ServerConn, HostedConnectionKeepsItsParams) {
  start();
  ConnParams p;
  p.VmName = "local";
  auto [conn, err] = NewHostedConn(&p);
  ASSERT_FALSE(err);
  EXPECT_EQ(conn->GetParams().VmName, "local");
  // A hosted connection has no server, port 0 and an empty user; while it is open its handle is
  // shown in hex.
  EXPECT_EQ(conn->String().rfind("@:0(local),(User:),(Handle:0x", 0), 0u) << conn->String();
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->String(), "@:0(local),(User:),(Handle:<nil>)");
}

TEST_F(ServerConn, HostUnreachableWithoutAHostDescription) {
  // The simulator starts without a host, but any connect then fails as unreachable.
  SimLibrary sim;  // no sim.host
  ASSERT_FALSE(sim.Start());
  ConnParams p = host_.params();
  auto [conn, err] = NewConn(&p, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-31003");
}

}  // namespace
}  // namespace zelvane::vddk
