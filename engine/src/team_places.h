#pragma once
// Where a graph's team of threads runs. The CPU back end computes a graph
// on a team of OpenMP threads, which the kernel places as it starts them,
// on the CPU their maker runs on, by load figures that lag behind: a new
// team starts doubled up on one CPU. Where a CPU is idle it pulls a thread
// over within milliseconds; with every CPU busy each CPU holds one task of
// some process, two team-mates on one CPU look as balanced as any, and they
// stay so: every node's barrier then waits for the team-mate that shares
// its CPU with another (beside 15 spinners on 15 CPUs a Parakeet run with
// its encoder on a team of 4 took 1.0 to 3.1 s where team-mates stayed
// doubled up, 0.61 to 0.72 s where they were apart). So
// before a team computes, team-mates found on a CPU another team-mate is
// on are moved to CPUs none of the team is on.
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

namespace tvk {

// The CPUs team-mates move to, for a team whose members (position 0 the
// computing thread, which never moves) were found on `cpus` (below 0: not
// known, left where it is): each member found on a CPU an earlier member
// is on gets the next CPU of `mask` after the computing thread's that no
// member is on and none was given, in turn; -1 for a member that stays
// (also where the mask has no such CPU left).
std::vector<int> team_moves(const std::vector<int>& cpus, const cpu_set_t& mask);

// What spread_team found and did, position by position: each member's
// thread id, its CPU before and after (the CPU it ran on once moved).
struct TeamPlaces {
    std::vector<pid_t> tid;
    std::vector<int> before, after;
};

// Looks where the team of `threads` the calling thread computes its next
// graph with is, and moves the members doubled up apart (team_moves), each
// then free to run on the CPUs its own mask allowed before. Empty where
// there is no team (one thread) or no OpenMP runtime.
TeamPlaces spread_team(int threads);

// spread_team for the next graph of the calling thread where it is due:
// for a team of a size the thread's last look was not of, and otherwise
// once kTeamLookEvery has passed since that look (a team doubles up as it
// starts; the kernel rarely moves one together later).
inline constexpr std::chrono::milliseconds kTeamLookEvery{50};
void spread_team_when_due(int threads);

// While a long graph runs on a team the kernel's balancing can put two
// team-mates on one CPU again, and with every CPU busy they stay so for the
// rest of the graph (Whisper's encoder on 8 beside 15 spinners: 260-300 ms
// in most runs, 600-680 in some). So the computing thread, between nodes,
// looks at its team again once kTeamLookEvery has passed since the last
// look (reading where each member last ran) and moves the members doubled
// up apart from there: each kept on its new CPU until the graph ends (a
// member asleep at the node's barrier wakes there), then given its own mask
// back. For the CPU back end's call after each node; it never stops the
// graph, and does nothing outside a TeamGraph.
bool look_at_team_between_nodes(void* unused);

// Marks the calling thread's graph on a team of `threads` while it
// computes; at its end the members moved are given their masks back.
class TeamGraph {
public:
    explicit TeamGraph(int threads);
    ~TeamGraph();
    TeamGraph(const TeamGraph&) = delete;
    TeamGraph& operator=(const TeamGraph&) = delete;
};

// What the calling thread's last look found and did, and whether it was
// made between nodes.
struct LastTeamLook {
    TeamPlaces places;
    bool between_nodes = false;
};
LastTeamLook last_team_look();

// Tests: what spread_team and the looks between nodes take for the CPUs
// the members run on (empty: what they read).
void set_team_cpus_for_testing(std::vector<int> cpus);

}  // namespace tvk
