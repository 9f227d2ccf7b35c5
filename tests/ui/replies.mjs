// Answers of the fake bridge as a healthy launcher gives them: the start-up set, and builders of single answers
// that tests vary a field of.

// Answers a healthy launcher gives at start-up; tests override single commands.
export function liveReplies(overrides = {}) {
    return {
        session_ping: { value: { ok: true } },
        load: { value: loadResult() },
        party_get: { value: { ok: true, party: null } },
        friends_list: { value: { ok: true, me: 'Deyro', friends: [], counts: { online: 0, total: 0 } } },
        characters_list: { value: { ok: true, active_nation: 2, characters: [starterCharacter()] } },
        status: { value: { reachable: true, gateway: true, database: true, game_server: true, players: 12 } },
        check_updates: { value: { ok: true, launcher_version: null, content_files: 0, content_bytes: 0, error: null } },
        check_self_update: { value: { available: false, version: null, notes: null } },
        leaderboard: { value: { ok: true, board: [] } },
        verify_install: { value: verifyReport({ checked: 10 }) },
        save: { value: null },
        session_logout: { value: { ok: true } },
        ...overrides,
    };
}

// A verify_install report of a whole install: nothing bad, missing or repaired; `fields` over any of it.
export function verifyReport(fields = {}) {
    return {
        ok: true,
        checked: 10,
        provided_bad: [],
        required_missing: [],
        required_corrupt: [],
        dirs_missing: [],
        repaired: [],
        error: null,
        ...fields,
    };
}

// A friends_list answer for Deyro: `friends` with no requests, invitations or blocks, `extra` over any field. The
// counts, unless given, say how many friends are not offline and how many there are.
export function socialReply(friends, extra = {}) {
    return {
        value: {
            ok: true,
            me: 'Deyro',
            friends,
            incoming: [],
            outgoing: [],
            invites: [],
            blocked: [],
            counts: { online: friends.filter((f) => f.state !== 'offline').length, total: friends.length },
            ...extra,
        },
    };
}

// One fire character at level 1 with nothing to spend: an account past its first-character prompt.
export function starterCharacter(extra = {}) {
    return {
        nation: 2,
        name: 'Deyro',
        level: 1,
        xp: 0,
        gold: 0,
        health: 300,
        chi: 120,
        kelding_ids: '1,2,3,4',
        attributes: { power: 4, toughness: 4, spirit: 4, control: 4 },
        points: { available: 16, used: 16, unspent: 0 },
        skill_ranks: {},
        skill_points: { available: 0, used: 0, unspent: 0, rank_cap: 1 },
        active: true,
        ...extra,
    };
}

// The back-end's resolution list: its five 4:3 sizes plus the saved size when that is 4:3, smallest first.
export function backendResolutions(width, height) {
    const sizes = [
        [1280, 960],
        [1440, 1080],
        [1600, 1200],
        [1920, 1440],
        [2048, 1536],
    ];
    if (width && width * 3 === height * 4 && !sizes.some(([w, h]) => w === width && h === height))
        sizes.push([width, height]);
    return sizes.sort((a, b) => a[0] * a[1] - b[0] * b[1]);
}

export function loadResult(settings = {}, extra = {}) {
    const s = {
        host: '',
        room: '',
        queue: 4,
        fullscreen: true,
        width: 1440,
        height: 1080,
        hd_textures: false,
        gamescope: false,
        gamescope_args: '',
        skip_menu: false,
        instant_queue: false,
        proton: false,
        gamepad: false,
        ...settings,
    };
    return {
        found: true,
        game_dir: '/home/p/.local/share/QuellmoorVantor/game',
        settings: s,
        native: [2560, 1440],
        resolutions: backendResolutions(s.width, s.height),
        hd_available: false,
        gamescope_available: false,
        proton_available: false,
        version: '0.2.7',
        cloned: true,
        needs_clone: false,
        original_dir: null,
        ...extra,
    };
}
