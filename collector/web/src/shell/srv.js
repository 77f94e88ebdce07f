// srv(m): a collector message in this copy's language (German copy: unchanged).
import { SRV_TABLE } from './lang.js';
import { makeSrv } from './srvpat.js';

export const SRV = SRV_TABLE;
export const srv = makeSrv(SRV);
