// Address chips and names from the project: buttons that open the address drawer.
import { t } from "../shell/t.js";
import { esc } from "../shell/format.js";

export const gaName = (project, ga) => (project && project.gas && project.gas[ga] && project.gas[ga].name) || "";
export const devName = (project, pa) => (project && project.devices && project.devices[pa] && project.devices[pa].name) || "";

function chip(kind, addr, known, name) {
  const title = known ? name : t("nicht im ETS-Projekt");
  return `<button class="${kind}${known ? "" : " unk"}" data-${kind}="${esc(addr)}" title="${esc(title)}">${esc(addr)}</button>`;
}

export const gaChip = (project, ga) => chip("ga", ga, !!(project && project.gas && project.gas[ga]), gaName(project, ga));
export const paChip = (project, pa) => chip("pa", pa, !!(project && project.devices && project.devices[pa]), devName(project, pa));
