// A small plant whose recording plants one case of each of eleven deviation categories, plus a
// pause long enough to count as a gap and one address sending on a fixed cycle.
import { A, DAY, MIN, Rq, W, byTime, every, project } from "./analysis_fixture.mjs";

export const PLANT_PROJECT = project({
  gas: {
    "1/1/1": "9.001", "1/1/2": "1.001", "1/1/3": null, "1/1/4": "9.001", "1/1/5": "9.001", "1/1/6": "1.001",
    "1/1/7": "1.001", "1/1/9": "1.001", "2/0/1": "1.001", "2/0/2": "1.001", "2/0/3": "1.001", "2/0/4": "1.001",
    "2/0/5": "1.001",
  },
  devices: {
    "1.1.1": { product: "Schaltaktor 4fach", links: [["1/1/1", true], ["1/1/2"], ["1/1/3", true], ["1/1/4", true], ["1/1/5", true], ["1/1/6", true], ["1/1/7", true]] },
    "1.1.2": { product: "Taster", links: [["1/1/2", true], ["1/1/7", true]] },
    "1.3.1": { product: "Taster", links: [["1/1/7", true]] },
    "1.1.88": { product: "Taster", links: [["2/0/1", true], ["2/0/2", true], ["2/0/3", true], ["2/0/4", true]] },
  },
});

export const PLANT_ROWS = byTime([
  ...every(8, MIN, (t) => W(t, "1.1.1", "1/1/1", "0c4c")), // fixed 60 s cycle, then silent
  W(100, "1.1.1", "9/9/9"), // ga-unknown
  ...["2/0/1", "2/0/2", "2/0/3", "2/0/4", "2/0/5"].map((ga, k) => W(200 + k, "1.1.188", ga)), // pa-swap, pa-unknown
  W(300, "1.1.1", "1/1/6"), W(310, "1.1.2", "1/1/6"), // unlinked
  W(400, "1.1.1", "1/1/5", "01"), W(410, "1.1.1", "1/1/5", "0c4c"), // size
  Rq(500, "1.1.2", "1/1/2"), A(510, "1.1.1", "1/1/2"), A(520, "1.1.2", "1/1/2"), // multi-resp
  W(600, "1.1.1", "1/1/4", "1f53"), // range
  W(700, "1.1.1", "1/1/7"), W(710, "1.1.2", "1/1/7"), W(720, "1.3.1", "1/1/7"), // multi-writer
  W(800, "1.1.1", "1/1/3", "01"), // no-dpt
  W(7 * DAY, "1.1.2", "1/1/2"), // a week after the start: the gap, "never" and "silent"
]);
